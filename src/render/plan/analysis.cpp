/*
 * Decodes a song with ffmpeg, measures it, and turns the levels and tempo into a gain per word and
 * a repeat plan. planEffects does this ahead of a render and returns everything at once, while
 * StreamedEffectPlan does it on a worker thread as callers wait for single words. The worker
 * passes context levels through publish under mu_, and Gain computes the gain from them on the
 * caller's thread. Setting ended_ releases whoever still waits.
 */
#include "render/plan/analysis.h"

#include <fmt/format.h>

#include <cmath>
#include <future>

#include "base/logger.h"
#include "effects/window.h"
#include "media/id3.h"
#include "media/tools.h"

namespace quelvox {

namespace {

constexpr int kAnalysisRate = 22050;
constexpr double kBlockSeconds = 0.05;

// Both bounds pass. A missing tag reaches this as 0 and fails, so the callers then ask the
// analysis for a tempo; a tag of 120 spares that work.
bool usableTagTempo(double bpm) { return std::isfinite(bpm) && bpm >= 50 && bpm <= 220; }

// The repeat plan from the analysis (or without one, when it failed) and the tag tempo, logged.
RepeatPlan repeatPlanOf(const Result<SourceAnalysis>& source, double tag) {
  RepeatPlan plan =
      source ? NewRepeatPlan(source->tempo, tag, source->duration) : NewRepeatPlan(std::nullopt, tag, 0);
  LogLine("[effects] " + plan.Describe());
  return plan;
}

}  // namespace

std::vector<std::string> AnalysisDecodeArgs(const std::string& path) {
  std::vector<std::string> args{"-v", "error", "-nostdin", "-i", toolFileArg(path), "-map", "0:a:0", "-vn"};
  args.insert(args.end(), {"-ac", "1", "-ar", std::to_string(kAnalysisRate), "-f", "s16le", "pipe:1"});
  return args;
}

Result<SourceAnalysis> analyzeSource(const renderFFmpeg& r, const Context& ctx, const std::string& path,
                                     bool tempo_wanted,
                                     const std::function<void(const LevelProfile&)>& progress) {
  SourceAnalysisReader reader(kAnalysisRate, tempo_wanted, kBlockSeconds);
  OutputHandlers handlers;
  handlers.stdout_data = [&reader, &progress](std::string_view bytes) {
    reader.Write(bytes);
    if (progress) progress(reader.Blocks());
  };
  ToolRun run = r.stream(ctx, AnalysisDecodeArgs(path), handlers);
  // Not found, not started, or cancelled.
  if (run.error && !run.error->find<ProcessExit>()) return Fail(*run.error);
  Result<SourceAnalysis> analysis = reader.Finish();
  if (!analysis) return analysis;
  // A failed exit rejects even levels that the reader finished well, so a decode that broke off
  // midway is not taken for the whole song.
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
    // Capturing references works because a future from std::async waits in its destructor: even
    // the early return after a failed song analysis leaves only once this run is over.
    scratch_analysis = std::async(
        std::launch::async, [&r, &ctx, &scratch_path] { return analyzeSource(r, ctx, scratch_path, false); });
  }
  Result<SourceAnalysis> source = analyzeSource(r, ctx, input, repeat && !usableTagTempo(tag));
  if (!source) {
    LogLine(fmt::format("[effects] WARNING: level analysis failed; using fixed effect levels: {}",
                        source.error().message()));
  }
  if (repeat) plan.repeat = repeatPlanOf(source, tag);
  if (!levels || !source) return plan;

  std::optional<SoundLevels> scratch;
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

// The thread starts last, because it reads words_, word_of_ and scratch_ without a lock; they must
// be complete by then and stay unchanged. context_ gets its full size here, so later writes never
// move its elements.
StreamedEffectPlan::StreamedEffectPlan(const renderFFmpeg& r, const Context& ctx, const std::string& input,
                                       std::vector<Word> words, const std::string& scratch_path)
    : ctx_(ctx.WithCancel()), words_(std::move(words)), context_(words_.size()) {
  bool levels = LevelMatchedActions(words_);
  bool repeat = HasRepeat(words_);
  if (!levels && !repeat) {
    ended_ = true;
    return;
  }
  std::vector<Window> windows;
  for (size_t k = 0; levels && k < words_.size(); ++k) {
    std::optional<Window> w = WindowForWord(words_[k]);
    Effect effect = words_[k].effect();
    if (!w || (!GeneratedLevels(effect) && effect != Effect::kScratch)) continue;
    windows.push_back(*w);
    // Windows are numbered without the skipped words: for beep, mute, scratch, each with a window,
    // word_of_ is {0, 2}, and a level told for window 1 belongs to word 2.
    word_of_.push_back(k);
  }
  if (levels && !scratch_path.empty()) {
    scratch_ = std::async(std::launch::async, [r, c = ctx_, scratch_path] {
                 return analyzeSource(r, c, scratch_path, false);
               }).share();
  }
  thread_ = std::thread([this, r, input, repeat, windows = std::move(windows)] {
    double tag = repeat ? ReadBPM(input).value_or(0) : 0;
    GrowingContextLevels growing(ProtectedWindows(words_), windows);
    Result<SourceAnalysis> source =
        analyzeSource(r, ctx_, input, repeat && !usableTagTempo(tag),
                      [&](const LevelProfile& blocks) { publish(growing.Update(blocks, false)); });
    if (source) {
      publish(growing.Update(source->levels, true));
      // This get waits for the scratch measurement, so ended_ and the repeat plan come after it
      // too. Gain checks the same result for itself.
      if (scratch_.valid() && !scratch_.get()) {
        LogLine(
            fmt::format("[effects] WARNING: scratch level analysis failed; scratch keeps its own level: {}",
                        scratch_.get().error().message()));
      }
    } else {
      LogLine(fmt::format("[effects] WARNING: level analysis failed; using fixed effect levels: {}",
                          source.error().message()));
    }
    RepeatPlan plan;
    if (repeat) plan = repeatPlanOf(source, tag);
    std::lock_guard<std::mutex> lock(mu_);
    repeat_ = plan;
    ended_ = true;
    told_cv_.notify_all();
  });
}

StreamedEffectPlan::~StreamedEffectPlan() {
  // Cancelling comes first, or the join would last as long as the decode. The thread uses this
  // object's members, so it must end before they are destroyed.
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
  if (scratch_.valid()) scratch_.wait();
}

void StreamedEffectPlan::publish(const std::vector<std::pair<size_t, std::optional<double>>>& told) {
  if (told.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // An empty `level` still fills the outer optional: the word then counts as told, and Gain
  // returns 0 instead of waiting for the end.
  for (const auto& [i, level] : told) context_[word_of_[i]] = level;
  told_cv_.notify_all();
}

std::shared_ptr<void> StreamedEffectPlan::wakeOnDone(const Context& ctx) {
  return ctx.OnDone([this] {
    // Taking the lock keeps the wake-up from falling between a waiter's check of its condition and
    // its sleep, where it would be lost.
    std::lock_guard<std::mutex> lock(mu_);
    told_cv_.notify_all();
  });
}

double StreamedEffectPlan::Gain(size_t index, const Context& ctx) {
  std::optional<double> context;
  {
    auto wake = wakeOnDone(ctx);
    std::unique_lock<std::mutex> lock(mu_);
    if (index >= context_.size()) return 0;
    told_cv_.wait(lock, [&] { return context_[index].has_value() || ended_ || ctx.Done(); });
    if (!context_[index] || !*context_[index]) return 0;
    context = **context_[index];
  }
  // mu_ is released by now, since waiting for the scratch measurement while holding it would block
  // the worker in publish.
  Effect effect = words_[index].effect();
  std::optional<SoundLevels> ref = GeneratedLevels(effect);
  if (effect == Effect::kScratch) {
    if (!scratch_.valid() || !scratch_.get()) return 0;
    ref = scratch_.get()->levels.Source();
  }
  if (!ref) return 0;
  return EffectGain(effect, *context, ref->rms_db, ref->peak_db).value_or(0);
}

std::vector<double> StreamedEffectPlan::Gains(const Context& ctx) {
  std::vector<double> gains;
  // The result has one entry per word even when `ctx` ends early: words already told keep their
  // level, and the rest give 0.
  for (size_t k = 0; k < words_.size(); ++k) gains.push_back(Gain(k, ctx));
  return gains;
}

std::optional<RepeatPlan> StreamedEffectPlan::Repeat(const Context& ctx) {
  auto wake = wakeOnDone(ctx);
  std::unique_lock<std::mutex> lock(mu_);
  told_cv_.wait(lock, [&] { return ended_ || ctx.Done(); });
  if (!ended_) return std::nullopt;
  return repeat_;
}

}  // namespace quelvox
