#pragma once

#include <string>
#include <vector>

#include "effects/repeat.h"
#include "effects/window.h"
#include "words/word.h"

namespace quelvox {

// Which of two equivalent graphs buildFilterStringWithRepeat writes.
enum class GraphShape {
  kAuto,          // the specified graph up to kConstantCostOverlays overlays, the constant-cost one above
  kSpecified,     // every overlay its own source or cut, delayed from time 0, and its own mix input
  kConstantCost,  // overlays of one kind laid end to end in a few streams (needs `normalize`)
};

// Above this many overlays (sounds mixed over the silenced song) the constant-cost graph is
// built. Measured on a 240 s song with ffmpeg 5.1 (shared 2-core machine, see bench/README.md):
// the specified graph costs MEASUREMENT_PENDING.
inline constexpr size_t kConstantCostOverlays = 20;

// The filter graph (the value of ffmpeg's -filter_complex) that silences every flagged word of
// `words` and overlays its effect, ending in "[out]". Input 0 is the source; input 1 is the
// scratch sound, looped, and must be present when a word with a usable window uses "scratch".
// `gains` holds one linear factor per word (missing or 0: the effect's fixed level). `normalize`
// says that ffmpeg's amix has the "normalize" option. `extra` are spans that the instrumental
// splice replaces: they are not silenced here, but they extend the graph's time horizon. Words
// without a usable window (WindowForWord) are left out entirely. `shape` picks the graph; both
// give the same audio (within rounding), and the constant-cost one is only written with
// `normalize`. Never fails.
std::string buildFilterStringWithRepeat(const std::vector<Word>& words, const std::vector<double>& gains,
                                        const RepeatPlan& plan, bool normalize,
                                        const std::vector<Window>& extra,
                                        GraphShape shape = GraphShape::kAuto);

// With no words the pass-through graph "[0:a]aformat=sample_fmts=s16:sample_rates=44100[out]";
// otherwise buildFilterStringWithRepeat with normalize support and no extra windows.
std::string BuildFilterStringWithPlan(const std::vector<Word>& words, const std::vector<double>& gains,
                                      const RepeatPlan& plan);

// BuildFilterStringWithPlan without gains and with an empty plan.
std::string BuildFilterString(const std::vector<Word>& words);

}  // namespace quelvox
