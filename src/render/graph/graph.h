#pragma once

#include <string>
#include <vector>

#include "effects/repeat.h"
#include "effects/window.h"
#include "render/plan/plan.h"
#include "words/word.h"

namespace quelvox {

// The one graph of a plan (the value of ffmpeg's -filter_complex), ending in "[out]": the song,
// input 0, with every window of `plan.silenced` silenced, and every overlay its own chain (a
// source, or a cut of the song or of the looped scratch sound), delayed from time 0 and mixed in.
// Input 1 is the scratch sound, looped; it must be present when the plan has a scratch overlay.
// `normalize` says that ffmpeg's amix has the "normalize" option; without it the legacy mix
// (padded inputs, scaled back up) is written. Never fails.
std::string OneGraph(const RenderPlan& plan, bool normalize);

// The filter that silences the plan's windows (SilenceFilter, effects/filters.h): the one graph's,
// the program's mix's and the repeat donors' silencing.
std::string SilencingFilter(const RenderPlan& plan);

// SynthesizedOf(plan) with the silence of SilencingFilter(plan): what the program synthesises.
SynthesizedOverlays SynthesizedOverlaysOf(const RenderPlan& plan);

// The graph that mixes the silenced song with one raw input, `input`, that holds every overlay of
// the plan synthesised by the program (SynthesizedOf, render/plan/plan.h). Needs amix's
// "normalize" option. Never fails.
std::string SynthesizedGraph(const RenderPlan& plan, int input);

// OneGraph of PlanRender(words, gains, repeat, replaced).
std::string buildFilterStringWithRepeat(const std::vector<Word>& words, const std::vector<double>& gains,
                                        const RepeatPlan& repeat, bool normalize,
                                        const std::vector<Window>& replaced);

// With no words the pass-through graph "[0:a]aformat=sample_fmts=s16:sample_rates=44100[out]";
// otherwise buildFilterStringWithRepeat with normalize support and no replaced windows.
std::string BuildFilterStringWithPlan(const std::vector<Word>& words, const std::vector<double>& gains,
                                      const RepeatPlan& repeat);

// BuildFilterStringWithPlan without gains and with an empty repeat plan.
std::string BuildFilterString(const std::vector<Word>& words);

}  // namespace quelvox
