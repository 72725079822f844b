#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "effects/repeat.h"
#include "effects/window.h"
#include "words/word.h"

namespace quelvox {

// The render rate: the synthesised overlays and the program's mix run at it, and so do the usual
// 44.1 kHz songs.
inline constexpr int kRenderRate = 44100;

// One flagged word covered by a sound mixed over the silenced song: where, by what, at what level.
struct Overlay {
  Effect effect = Effect::kMute;
  Cover cover = Cover::kSilence;  // kGenerated, kScratchSound, kSourceCut or kDonor
  size_t word = 0;                // the word's index
  double start = 0;               // the padded window
  double end = 0;
  int64_t delay_ms = 0;  // where the overlay starts, in whole milliseconds as ffmpeg's adelay takes it
  double gain = 0;       // a sound's level-matched gain; 0 for the effect's fixed level
  RepeatChoice donor;    // kDonor: the passage that plays

  double length() const { return end - start; }
};

// What one render does to the song, worked out once from the words, the analysis and the
// instrumental windows. Both ways of making the output read it.
struct RenderPlan {
  std::vector<Window> silenced;   // the flagged words' padded windows, as the song is silenced
  std::vector<Window> replaced;   // the windows that the instrumental splice replaces
  std::vector<Overlay> overlays;  // in word order
  size_t scratch_count = 0;       // words with a window that use "scratch"
  bool has_reverse = false;       // some word with a window uses "reverse"
  // With the donors left for later: the earliest delay of a repeat word's donor (-1: none).
  int64_t later_donor_ms = -1;
};

// The plan of `words` with `gains` (one linear factor per word; missing or 0: the fixed level),
// the repeat donors chosen under `repeat` (logged as "[effects] repeat donor: ..."), and
// `replaced` windows kept clear of donors. With `donors` false, repeat words get no overlay and
// only `later_donor_ms` says where they start. Words without a usable window are left out
// entirely. Never fails.
RenderPlan PlanRender(const std::vector<Word>& words, const std::vector<double>& gains,
                      const RepeatPlan& repeat, const std::vector<Window>& replaced, bool donors = true);

// A level-matched gain as the graph prints it (four decimals), and so as a synthesised sound plays
// it.
double PrintedGain(double gain);

// One generated or scratch sound that the program makes itself, in samples at kRenderRate: its
// sound from its first sample, at `level`, faded in over `fade_in` samples and out over `fade_out`
// samples from `fade_out_start`, silent after that, placed at song sample `start`.
struct placedSound {
  Effect effect = Effect::kBeep;  // kBeep, kWhiteNoise or kScratch
  int64_t start = 0;
  int64_t length = 0;
  double level = 1;  // linear factor, as the one graph mixes the sound
  size_t word = 0;   // the index of its word, whose gain gives `level` when it has one
  int64_t fade_in = 0;
  int64_t fade_out_start = 0;
  int64_t fade_out = 0;
};

// One reverse, lowpass or repeat sound that the program cuts from a decode of the song (of the
// silenced song for a repeat donor), in samples at kRenderRate: samples [from, to) shaped by the
// effect's sound (effects/sound.h), faded as placedSound, padded with silence (or, when `loop`,
// repeated) to `length` samples, and placed at song sample `start`.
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

// The overlays of a plan as the program synthesises them into one stream: every sound and cut,
// summed, silent in between. `silence` is the filter that silences the song as the graph's main
// stream does (SilencingFilter, render/graph/graph.h); repeat donors are cut from the song after it.
struct SynthesizedOverlays {
  std::vector<placedSound> sounds;  // by start
  std::vector<placedCut> cuts;      // by `from` (SortCutsByFrom)
  std::string silence;
  int64_t donors_from = -1;  // with donors left for later: the earliest sample a donor may start at

  bool donorsLater() const { return donors_from >= 0; }
  bool empty() const { return sounds.empty() && cuts.empty() && !donorsLater(); }
};

// The plan's overlays in samples. Sounds are levelled as the one graph mixes them: a mono tone or
// noise at its fixed level is spread to both sides at 1/sqrt(2) each. `silence` is left empty.
// Never fails.
SynthesizedOverlays SynthesizedOf(const RenderPlan& plan);

// Sorts `cuts` by `from`, keeping the order of those cut from the same sample.
void SortCutsByFrom(std::vector<placedCut>& cuts);

// The donors of the repeat words of `words` under `repeat`, as SynthesizedOf would list them for
// a plan that chose them (`replaced` as for PlanRender), sorted by `from`. Never fails.
std::vector<placedCut> DonorCuts(const std::vector<Word>& words, const RepeatPlan& repeat,
                                 const std::vector<Window>& replaced);

}  // namespace quelvox
