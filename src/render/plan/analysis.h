#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "effects/levels.h"
#include "effects/repeat.h"
#include "media/render_ffmpeg.h"
#include "words/word.h"

namespace quelvox {

// The ffmpeg arguments of the analysis decode of `path`: its first audio stream as mono s16 at
// 22,050 Hz on the standard output, without the "-flush_packets 0" of the render's other piped
// decodes: the program reads it as it comes.
std::vector<std::string> AnalysisDecodeArgs(const std::string& path);

// Decodes `path` once with ffmpeg to mono s16 at 22,050 Hz on its standard output and measures it
// as the bytes arrive (the audio is never held whole): levels in 0.05 s blocks, the duration and,
// with `tempo_wanted`, the tempo. Fails with a lookup error for ffmpeg, a start error, "no audio
// decoded for level analysis" (whatever ffmpeg's exit status), or "decode for level analysis: %v: %s"
// (the exit error, kept as the cause, and ffmpeg's trimmed standard error). Ending `ctx` kills ffmpeg.
// `progress`, when given, gets the whole blocks read so far after each piece of the stream, on the
// calling thread.
Result<SourceAnalysis> analyzeSource(const renderFFmpeg& r, const Context& ctx, const std::string& path,
                                     bool tempo_wanted,
                                     const std::function<void(const LevelProfile&)>& progress = {});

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

// planEffects told while the song is analysed in a thread of its own, so that an encode can start
// before the analysis ends. A word's gain is known once the analysis has read the 2 s after it
// (GrowingContextLevels), at the end for a word whose own surroundings are too short (the whole
// song's level) or near the song's end, and, for a scratch word, once the scratch sound is measured
// too (beside the song). The repeat plan, which needs the whole song's tempo and length, is known
// at the end, and logged then as planEffects logs it. The values are those planEffects gives, with
// one difference: an analysis that fails after some gains were told leaves those as they are and
// only the rest at the fixed level. Failures are logged as planEffects logs them.
class StreamedEffectPlan {
 public:
  StreamedEffectPlan(const renderFFmpeg& r, const Context& ctx, const std::string& input,
                     std::vector<Word> words, const std::string& scratch_path);
  // Stops the analysis, if it still runs, and waits for it.
  ~StreamedEffectPlan();
  StreamedEffectPlan(const StreamedEffectPlan&) = delete;
  StreamedEffectPlan& operator=(const StreamedEffectPlan&) = delete;

  // The gain of word `index` (0: the fixed level), waiting until it is told or `ctx` ends (0
  // then). Thread-safe.
  double Gain(size_t index, const Context& ctx);
  // Every word's gain, as planEffects gives them, waiting for all of them.
  std::vector<double> Gains(const Context& ctx);
  // The repeat plan (empty without repeat words), waiting for the analysis to end; nothing when
  // `ctx` ends first. Thread-safe.
  std::optional<RepeatPlan> Repeat(const Context& ctx);

 private:
  void publish(const std::vector<std::pair<size_t, std::optional<double>>>& told);
  // Wakes the waiters when `ctx` ends, for as long as the token is kept (taken before `mu_`).
  std::shared_ptr<void> wakeOnDone(const Context& ctx);

  Context ctx_;  // the analyses', ended by the destructor
  std::vector<Word> words_;
  std::vector<size_t> word_of_;  // GrowingContextLevels' window index to word index
  std::shared_future<Result<SourceAnalysis>> scratch_;
  std::mutex mu_;
  std::condition_variable told_cv_;
  std::vector<std::optional<std::optional<double>>> context_;  // per word, once told: its level
  RepeatPlan repeat_;                                          // set when the analysis ends
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace quelvox
