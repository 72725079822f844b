#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/s16_stream.h"
#include "effects/tempo.h"
#include "effects/window.h"
#include "words/effect.h"
#include "words/word.h"

namespace quelvox {

// 10*log10(x), never below -120; -120 for x <= 0.
double powerDB(double x);
// 20*log10(x), never below -120; -120 for x <= 0.
double amplitudeDB(double x);

// A level in dB relative to full scale: the RMS and the peak of a sound.
struct SoundLevels {
  double rms_db = -120;
  double peak_db = -120;
};

// How loud a mono stream is, block by block.
struct LevelProfile {
  double block_seconds = 0;         // the block length actually used
  std::vector<double> block_power;  // mean squared amplitude per block, in order; the last may be shorter
  double peak = 0;                  // largest absolute amplitude of the stream, 0..1

  // The mean block power (every block weighs the same) and the peak, in dB.
  SoundLevels Source() const;

  // The power in dB of the blocks touched by `ranges` (each block counted once) that overlap no
  // window of `excluded`; nothing when the counted blocks last less than 0.25 s.
  std::optional<double> cleanLevel(const std::vector<Window>& ranges,
                                   const std::vector<Window>& excluded) const;

  // The level of the music around the window [ws, we]: cleanLevel of the 2 s before and after it
  // with the protected windows left out; when that is too short, of the whole stream with the same
  // exclusions; nothing when even that is too short.
  std::optional<double> ContextLevel(const std::vector<Window>& protected_windows, double ws,
                                     double we) const;

  // ContextLevel of each of `windows` ([ws, we] each), with the exclusions prepared once and the
  // whole stream's level measured at most once.
  std::vector<std::optional<double>> ContextLevels(const std::vector<Window>& protected_windows,
                                                   const std::vector<Window>& windows) const;

 private:
  friend class GrowingContextLevels;
  // cleanLevel with the excluded windows already merged into a sorted union.
  std::optional<double> cleanLevelOutside(const std::vector<Window>& ranges,
                                          const std::vector<Window>& merged) const;
};

// One pass over an analysis stream (mono signed 16-bit little-endian samples): the level profile,
// the duration and, when asked for, the tempo. The stream is fed in chunks of any length and never
// kept. Not thread-safe.
struct SourceAnalysis {
  LevelProfile levels;
  double duration = 0;                 // seconds: whole samples read / sample rate
  std::optional<TempoEstimate> tempo;  // only when asked for and the analyzer found one
};

class SourceAnalysisReader {
 public:
  // Blocks of `block_seconds` × `sample_rate` samples rounded half away from zero, at least one.
  SourceAnalysisReader(int sample_rate, bool tempo_wanted, double block_seconds);

  void Write(std::string_view bytes);

  // The profile of the whole blocks written so far (no partial last block, no tempo).
  const LevelProfile& Blocks() const { return profile_; }

  // The analysis of everything written. A last odd byte is dropped; a last partial block counts
  // as a block of its own length. Fails with "invalid level analysis settings" (a rate or block
  // length not above 0) or "no audio decoded for level analysis" (not one whole sample).
  Result<SourceAnalysis> Finish() const;

 private:
  void add(int16_t sample);

  int sample_rate_;
  double block_seconds_;
  size_t block_samples_ = 1;
  std::optional<TempoAnalyzer> tempo_;
  LevelProfile profile_;
  double sum_ = 0;
  size_t in_block_ = 0;
  uint64_t bytes_ = 0;
  S16Stream samples_;
};

// ContextLevels told while a profile grows block by block: each window's level as soon as the
// blocks read so far decide it (its 2 s after lie in them and the clean part of its surroundings
// lasts long enough), which is then the level that ContextLevels gives on the whole profile.
// Windows that need the whole stream's level wait for its end. Not thread-safe.
class GrowingContextLevels {
 public:
  GrowingContextLevels(const std::vector<Window>& protected_windows, std::vector<Window> windows);

  // The windows newly decided by `profile` (the whole blocks so far; with `ended`, the finished
  // profile, which decides every window left), as (index in `windows`, level). Each window is told
  // once.
  std::vector<std::pair<size_t, std::optional<double>>> Update(const LevelProfile& profile, bool ended);

 private:
  std::vector<Window> merged_;
  std::vector<Window> windows_;
  std::vector<size_t> by_reach_;  // window indexes by the end of their context, then waiting ones
  size_t next_ = 0;               // by_reach_[next_..] are not decided yet
  std::vector<size_t> waiting_;   // decided only at the end
};

// The linear gain that puts an effect of the given RMS and peak `offset` dB under the `context`
// level (beep -6, white_noise -8, scratch -3), never under -35 dB and with its peak never over
// -1 dB. Nothing for other effects, a non-finite context or RMS, or an RMS at or below -120 dB.
std::optional<double> EffectGain(Effect effect, double context_db, double rms_db, double peak_db);

// The fixed reference levels of the generated overlays (the 800 Hz sine at 1/8 amplitude; white
// noise of amplitude 0.3); nothing for other effects.
std::optional<SoundLevels> GeneratedLevels(Effect effect);

// Whether some word with a usable window is covered by a beep, white noise or the scratch sound.
bool LevelMatchedActions(const std::vector<Word>& words);

// One linear gain per word (0: no gain, the fixed level applies) for the beep, white-noise and
// scratch words, matched to the music around each word in `source`. Scratch words get a gain only
// when `scratch` levels are given.
std::vector<double> PlanEffectGains(const std::vector<Word>& words, const LevelProfile& source,
                                    const std::optional<SoundLevels>& scratch);

}  // namespace quelvox
