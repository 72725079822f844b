#pragma once

#include <cstdint>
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
  kConstantCost,  // overlays of one kind end to end in a few streams, or all in one input that the
                  // program synthesises (LaneInputs); needs `normalize`
};

// Above this many overlays (sounds mixed over the silenced song) the constant-cost graph is
// built. Measured on a 240 s song with ffmpeg 5.1 (shared 2-core machine; render time over a plain
// re-encode, specified graph / constant-cost graph with its overlays synthesised by the program):
// beep 1.26x / 1.48x at 10 words, 1.57x / 1.43x at 50; scratch 1.53x / 1.44x and 1.56x / 1.63x;
// repeat 1.28x / 1.49x and 1.66x / 1.44x; mixed effects 1.63x / 1.80x and 1.91x / 1.63x (single
// runs, which move by about 0.1x). The synthesis costs a few short ffmpeg runs of its own, so the
// specified graph stays for the handful of words a song usually has, unless the render streams its
// analysis (render/analysis.h StreamedEffectPlan: the level-matched gains, the repeat donors), which
// only the synthesised overlays can take after the encode has started: that render asks for
// kConstantCost at every count.
inline constexpr size_t kConstantCostOverlays = 20;

// One generated or scratch overlay that the program synthesises itself (see LaneInputs): its
// sound from its first sample, at `level`, faded in over its first `fade_in` samples and out over
// `fade_out` samples from `fade_out_start`, silent after that, placed at song sample `start` (all
// at the render rate of 44.1 kHz).
struct placedSound {
  Effect effect = Effect::kBeep;  // kBeep (the 800 Hz tone), kWhiteNoise or kScratch
  int64_t start = 0;
  int64_t length = 0;
  double level = 1;  // linear factor on the sound as the specified graph plays it into the mix
  size_t word = 0;   // the index of its word, whose gain gives `level` when it has one
  int64_t fade_in = 0;
  int64_t fade_out_start = 0;
  int64_t fade_out = 0;
};

// A level-matched gain as the graph prints it (four decimals), and so as a synthesised sound plays
// it: placedSound::level for a word with a gain.
double PrintedGain(double gain);

// One reverse, lowpass or repeat overlay that the program makes itself from a decode of the song
// (see LaneInputs), as the specified graph's chain for it would: samples [from, to) of the song
// (of the silenced song for a repeat donor) cut out, shaped (reverse: the bit crusher, high-pass
// at 250 Hz, low-pass at 4500 Hz, reversed; lowpass: two low-passes at 200 Hz; a donor as it is),
// faded in over `fade_in` samples and out over `fade_out` from `fade_out_start`, padded with
// silence (or, when `loop`, repeated) to `length` samples, and placed at song sample `start`
// (all at the render rate of 44.1 kHz).
struct placedCut {
  Effect effect = Effect::kReverse;  // kReverse, kLowpass or kRepeat
  int64_t start = 0;
  int64_t length = 0;
  int64_t from = 0;
  int64_t to = 0;
  bool loop = false;
  int64_t fade_in = 0;
  int64_t fade_out_start = 0;
  int64_t fade_out = 0;
};

// The inputs beyond the source that the constant-cost graph may read instead of building
// everything from input 0 (and the scratch input). The caller sets `first`, the first free input
// index; the builder fills the rest, and only when it writes the constant-cost graph (else they
// stay empty and no input from `first` on is referred to; the specified graph still reads the
// scratch sound from input 1). `synth_input` (-1: none) is then a raw stereo stream that holds
// every overlay, summed, silent in between, which the caller synthesises from `sounds` and `cuts`
// (render/overlays.h); it is one mix input, and neither the scratch input nor any cut of the song
// is read by the graph. `silence` is the filter that silences the flagged words of the song as
// the graph's main stream does; repeat donors are cut from the song after it.
//
// A render that starts before its repeat plan is known sets `donors_later` too. With the
// constant-cost graph and `normalize` (else the builder clears it and chooses the donors at once),
// the builder then chooses no donor and lists none in `cuts`: the caller adds those of DonorCuts
// once the plan is known. The graph is the same for every plan (it reads the synthesised input
// whenever a repeat word has a window, even if no donor is found), and `donors_from` says from
// which sample on a donor may play.
struct LaneInputs {
  int first = -1;
  int synth_input = -1;
  std::vector<placedSound> sounds;
  std::vector<placedCut> cuts;
  std::string silence;
  bool donors_later = false;
  int64_t donors_from = -1;  // with donors_later: the earliest start of a repeat word's donor
};

// The filter graph (the value of ffmpeg's -filter_complex) that silences every flagged word of
// `words` and overlays its effect, ending in "[out]". Input 0 is the source; input 1 is the
// scratch sound, looped, and must be present when a word with a usable window uses "scratch".
// `gains` holds one linear factor per word (missing or 0: the effect's fixed level). `normalize`
// says that ffmpeg's amix has the "normalize" option. `extra` are spans that the instrumental
// splice replaces: they are not silenced here, but they extend the graph's time horizon. Words
// without a usable window (WindowForWord) are left out entirely. `shape` picks the graph; both
// give the same audio (within rounding) for a song at 44.1 kHz, and the constant-cost one is only
// written with `normalize`. Where they differ: at other rates the constant-cost graph may place
// an overlay a sample apart and resamples the scratch sound before its level and fades; and where
// a scratch word outlasts the looped scratch sound, it plays the sound seamlessly to the window's
// end, while the specified trim follows the input's time stamps, which jump at each loop by the
// MP3's start padding, and ends that much early. With `inputs` (see LaneInputs) the
// constant-cost graph's white noise is the program's own, not ffmpeg's, and a song that is not
// stereo at 44.1 kHz has its reverse, lowpass and repeat cuts made from a stereo 44.1 kHz decode
// (the specified graph cuts and shapes them at the song's own rate and layout and converts them
// in the mix). Never fails.
std::string buildFilterStringWithRepeat(const std::vector<Word>& words, const std::vector<double>& gains,
                                        const RepeatPlan& plan, bool normalize,
                                        const std::vector<Window>& extra,
                                        GraphShape shape = GraphShape::kAuto, LaneInputs* inputs = nullptr);

// Sorts `cuts` by `from`, keeping the order of those cut from the same sample: the order in which
// LaneInputs lists them and the overlay writer reads them.
void SortCutsByFrom(std::vector<placedCut>& cuts);

// The donors of the repeat words of `words` under `plan`, as the cuts that
// buildFilterStringWithRepeat would list for them in LaneInputs (`extra` as there), sorted by
// `from`, each logged as "[effects] repeat donor: ..." as the builder logs it. Never fails.
std::vector<placedCut> DonorCuts(const std::vector<Word>& words, const RepeatPlan& plan,
                                 const std::vector<Window>& extra);

// With no words the pass-through graph "[0:a]aformat=sample_fmts=s16:sample_rates=44100[out]";
// otherwise buildFilterStringWithRepeat with normalize support and no extra windows.
std::string BuildFilterStringWithPlan(const std::vector<Word>& words, const std::vector<double>& gains,
                                      const RepeatPlan& plan);

// BuildFilterStringWithPlan without gains and with an empty plan.
std::string BuildFilterString(const std::vector<Word>& words);

}  // namespace quelvox
