#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "effects/levels.h"
#include "effects/repeat.h"
#include "instrumental/render_ffmpeg.h"
#include "words/word.h"

namespace quelvox {

// Decodes `path` once with ffmpeg to mono s16 at 22,050 Hz on its standard output and measures it
// as the bytes arrive (the audio is never held whole): levels in 0.05 s blocks, the duration and,
// with `tempo_wanted`, the tempo. Fails with a lookup error for ffmpeg, a start error, "no audio
// decoded for level analysis" (whatever ffmpeg's exit status), or "decode for level analysis: %v: %s"
// (the exit error, kept as the cause, and ffmpeg's trimmed standard error). Ending `ctx` kills ffmpeg.
Result<SourceAnalysis> analyzeSource(const renderFFmpeg& r, const Context& ctx, const std::string& path,
                                     bool tempo_wanted);

// What the effect graph needs from the source: per-word gains (0 or missing: the fixed level) and
// the repeat tempo.
struct EffectPlan {
  std::vector<double> gains;
  RepeatPlan repeat;
};

// Measures the source for the words that need it: gains for beep, white-noise and scratch words
// (the scratch sound at `scratch_path` measured too, when given), and for repeat words the tempo
// (the TBPM tag when it lies in 50..220 BPM, else the estimate) and the duration, logged as
// "[effects] repeat tempo: ...". Runs no decode when no word needs one. Never fails: an analysis
// failure is logged as a warning and leaves the fixed levels.
EffectPlan planEffects(const renderFFmpeg& r, const Context& ctx, const std::string& input,
                       const std::vector<Word>& words, const std::string& scratch_path);

}  // namespace quelvox
