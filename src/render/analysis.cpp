/*
 * Measures sounds by piping ffmpeg's decoded samples into a SourceAnalysisReader, and turns the
 * measurements into the gains and the repeat tempo of the effect graph. planEffects calls
 * analyzeSource for the song and, at the same time on another thread, for the scratch sound.
 * Failed measurements are logged there and the plan is filled with what is left.
 */
#include "render/analysis.h"

#include <fmt/format.h>

#include <cmath>
#include <future>

#include "base/logger.h"
#include "effects/id3.h"
#include "media/tools.h"

namespace quelvox {

namespace {

// Must agree with the "22050" in ffmpeg's arguments below: the reader takes its rate from here,
// and a difference would skew its times and tempo.
constexpr int kAnalysisRate = 22050;
constexpr double kBlockSeconds = 0.05;

// Both limits count as usable. The 0 that stands for a missing tag is not, so the tempo is then
// estimated from the sound.
bool usableTagTempo(double bpm) { return std::isfinite(bpm) && bpm >= 50 && bpm <= 220; }

}  // namespace

Result<SourceAnalysis> analyzeSource(const renderFFmpeg& r, const Context& ctx, const std::string& path,
                                     bool tempo_wanted) {
  SourceAnalysisReader reader(kAnalysisRate, tempo_wanted, kBlockSeconds);
  OutputHandlers handlers;
  handlers.stdout_data = [&reader](std::string_view bytes) { reader.Write(bytes); };
  ToolRun run = r.stream(ctx,
                         {"-v", "error", "-nostdin", "-i", toolFileArg(path), "-map", "0:a:0", "-vn", "-ac",
                          "1", "-ar", "22050", "-f", "s16le", "pipe:1"},
                         handlers);
  // Not found, not started, or cancelled.
  if (run.error && !run.error->find<ProcessExit>()) return Fail(*run.error);
  // Asked before the exit error is looked at, so that a decode without any audio reports the
  // reader's own error. When audio did arrive but ffmpeg exited with a failure, the measurements
  // are discarded below.
  Result<SourceAnalysis> analysis = reader.Finish();
  if (!analysis) return analysis;
  if (run.error) {
    return Fail(ToolRunError(run, "decode for level analysis"));
  }
  return analysis;
}

EffectPlan planEffects(const renderFFmpeg& r, const Context& ctx, const std::string& input,
                       const std::vector<Word>& words, const std::string& scratch_path) {
  EffectPlan plan;
  bool levels = LevelMatchedActions(words);
  bool repeat = HasRepeat(words);
  if (!levels && !repeat) return plan;

  double tag = 0;
  if (repeat) tag = ReadBPM(input).value_or(0);
  // The scratch sound is measured while the song is, and its measure is used only when the
  // song's succeeded.
  std::future<Result<SourceAnalysis>> scratch_analysis;
  if (levels && !scratch_path.empty()) {
    // The task borrows r, ctx and scratch_path. That holds on the early return too, since the
    // destructor of a future from std::async waits for its task.
    scratch_analysis = std::async(
        std::launch::async, [&r, &ctx, &scratch_path] { return analyzeSource(r, ctx, scratch_path, false); });
  }
  // A usable tag spares the tempo estimate but not the decode: a repeat plan also needs the
  // duration.
  Result<SourceAnalysis> source = analyzeSource(r, ctx, input, repeat && !usableTagTempo(tag));
  if (!source) {
    LogLine(fmt::format("[effects] WARNING: level analysis failed; using fixed effect levels: {}",
                        source.error().message()));
  }
  if (repeat) {
    plan.repeat =
        source ? NewRepeatPlan(source->tempo, tag, source->duration) : NewRepeatPlan(std::nullopt, tag, 0);
    LogLine("[effects] " + plan.repeat.Describe());
  }
  // Without the song's levels the gains stay empty, which keeps the fixed levels.
  if (!levels || !source) return plan;

  std::optional<SoundLevels> scratch;
  // The future is valid only if a scratch measurement was started; calling get() on an empty one
  // is undefined.
  if (scratch_analysis.valid()) {
    if (Result<SourceAnalysis> s = scratch_analysis.get()) {
      scratch = s->levels.Source();
    } else {
      LogLine(fmt::format("[effects] WARNING: scratch level analysis failed; scratch keeps its own level: {}",
                          s.error().message()));
    }
  }
  plan.gains = PlanEffectGains(words, source->levels, scratch);
  return plan;
}

}  // namespace quelvox
