#pragma once

#include <string>
#include <vector>

#include "effects/repeat.h"
#include "effects/window.h"
#include "words/word.h"

namespace quelvox {

// The filter graph (the value of ffmpeg's -filter_complex) that silences every flagged word of
// `words` and overlays its effect, ending in "[out]". Input 0 is the source; input 1 is the
// scratch sound, looped, and must be present when a word with a usable window uses "scratch".
// `gains` holds one linear factor per word (missing or 0: the effect's fixed level). `normalize`
// says that ffmpeg's amix has the "normalize" option. `extra` are spans that the instrumental
// splice replaces: they are not silenced here, but they extend the graph's time horizon. Words
// without a usable window (WindowForWord) are left out entirely. Never fails.
std::string buildFilterStringWithRepeat(const std::vector<Word>& words, const std::vector<double>& gains,
                                        const RepeatPlan& plan, bool normalize,
                                        const std::vector<Window>& extra);

// With no words the pass-through graph "[0:a]aformat=sample_fmts=s16:sample_rates=44100[out]";
// otherwise buildFilterStringWithRepeat with normalize support and no extra windows.
std::string BuildFilterStringWithPlan(const std::vector<Word>& words, const std::vector<double>& gains,
                                      const RepeatPlan& plan);

// BuildFilterStringWithPlan without gains and with an empty plan.
std::string BuildFilterString(const std::vector<Word>& words);

}  // namespace quelvox
