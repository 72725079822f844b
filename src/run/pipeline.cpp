/*
 * Takes one input from path checks to a recorded clean copy and reports the result. runPipeline
 * settles the output path, refuses unusable targets, returns early when the output is up to date,
 * and then drives one FileRun through cache lookup, words, detection, instrumental and render.
 * Each step feeds the next, so their order is fixed, and the first failure ends the run.
 * processSingleFile wraps this with the start event and one closing event: error, skipped or done.
 */
#include "run/pipeline.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/paths.h"
#include "base/scope_guard.h"
#include "run/classify.h"
#include "run/review_page.h"
#include "run/stages.h"
#include "run/up_to_date.h"

namespace quelvox {
namespace {

// Rounds to the nearest millisecond, with a tie going to the even one: 2.5 ms becomes 2 ms, 3.5 ms
// becomes 4 ms.
std::string roundedMs(std::chrono::nanoseconds d) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

void logTimings(const PipelineEnv& env, const StageTimings& t) {
  if (!env.cfg.verbose || env.cfg.json || env.source.origin == WordOrigin::kWordsFile) return;
  env.reporter.WriteDiagnostic(fmt::format("  timings: preprocess {} transcribe {} detect {} process {}\n",
                                           roundedMs(t.preprocess), roundedMs(t.transcribe),
                                           roundedMs(t.detect), roundedMs(t.process)));
}

// The output side, checked before any work, above all before a paid transcription: the output
// can be written, and the review page replaces neither it nor a file of the user's.
Status checkOutputSide(const CLIConfig& cfg, const std::string& input, const std::string& output) {
  if (Status writable = checkWritableTarget(output); !writable) return writable;
  if (cfg.review_path.empty()) return {};
  return checkReviewPage(cfg.review_path, input, output);
}

// `err`, marked with `stage` when it is a cancellation and no stage is marked yet.
Error stoppedIn(Error err, std::string_view stage) {
  // The first stage marked wins, so a caller further out cannot relabel a cancellation; other
  // errors pass through unmarked.
  if (!IsCancellation(err) || err.find<StoppedIn>() != nullptr) return err;
  // Copied before the call because argument evaluation order is unspecified, and `err` may already
  // be moved from when the message is read.
  std::string message = err.message();
  return Error::Typed(std::move(message), StoppedIn(std::string(stage)), std::move(err));
}

}  // namespace

Result<PipelineResult> runPipeline(const Context& ctx, const PipelineEnv& env, const std::string& input,
                                   int index, bool single_file, const OutputPlan& plan) {
  const CLIConfig& cfg = env.cfg;
  std::string output = outputPath(input, cfg.output, cfg.output_dir, cfg.output_format, single_file, plan);
  if (auto s = checkOutputSide(cfg, input, output); !s) return Fail(s.error());
  // A skipped result carries only the path and the flag; callers must test `skipped` before
  // reading the other fields.
  if (isUpToDate(env, input, output)) {
    PipelineResult skipped;
    skipped.output = output;
    skipped.skipped = true;
    return skipped;
  }
  FileRun run(ctx, env, input, index);
  if (auto s = run.LookUpCache(); !s) return Fail(stoppedIn(s.error(), "starting"));
  auto words = run.ObtainWords();
  if (!words) return Fail(stoppedIn(words.error(), "transcribing"));
  auto review = run.Detect(*words);
  if (!review) return Fail(stoppedIn(review.error(), "detecting"));
  // Written before rendering, so the page is already there if a later stage fails. An error here
  // is returned without a stage mark.
  if (auto s = writeReviewPage(ctx, cfg, env.reporter, input, *words, review->flagged); !s)
    return Fail(s.error());
  auto prep = run.PrepareInstrumental(review->flagged);
  if (!prep) return Fail(stoppedIn(prep.error(), "preparing_instrumental"));
  // Runs on every return from here on, including a failed render, but not before Render has
  // finished with the pieces. `cleanup` may be empty.
  ScopeGuard remove_pieces([&] {
    if (prep->cleanup) prep->cleanup();
  });

  auto rendered = run.Render(output, review->flagged, prep->pieces);
  if (!rendered) return Fail(stoppedIn(rendered.error(), "processing"));
  run.ReportInstrumental(*rendered);
  // A review that fell back or words left to mute are not what this run asked for: next time they
  // are made again.
  bool as_asked = rendered->fallbacks == 0 && (!cfg.ai_review_enabled || review->status == "completed");
  // Must stay above the move of `review->flagged` into the result, as must the count of muted
  // words.
  recordOutput(env, input, output, review->flagged, reusableRender(env) && as_asked);
  logTimings(env, run.timings());

  PipelineResult result;
  result.output = eventPath(output);
  result.words_muted = static_cast<int>(review->flagged.size());
  result.flagged = std::move(review->flagged);
  result.ai_status = review->status;
  result.ai_error = review->error;
  result.duration = reportedDuration(ctx, input, *words);
  result.timings = run.timings();
  result.fallbacks = rendered->fallbacks;
  result.used_pieces = rendered->used_pieces;
  result.instrumental_reason = run.instrumental_reason();
  return result;
}

// Falls back to the path as given when it cannot be made absolute, so reporting never fails on it.
std::string eventPath(const std::string& path) {
  Result<std::string> full = AbsolutePath(path);
  return full ? *full : path;
}

// Outside JSON mode, wraps the error in a ShownAbove type that keeps its message and holds the
// original as cause; in JSON mode it is returned unchanged.
Error markShown(const Reporter& reporter, Error err) {
  if (reporter.json_mode()) return err;
  std::string message = err.message();
  return Error::Typed(std::move(message), ShownAbove{}, std::move(err));
}

Status processSingleFile(const Context& ctx, const PipelineEnv& env, const std::string& input, int index,
                         const OutputPlan& plan) {
  env.reporter.Start(input, index);
  // Passing true for `single_file` lets a non-empty `cfg.output` take precedence over the plan's
  // entry.
  auto r = runPipeline(ctx, env, input, index, true, plan);
  if (!r) {
    reportPipelineError(env.reporter, input, index, r.error());
    return Fail(markShown(env.reporter, r.error()));
  }
  if (r->skipped) {
    env.reporter.Skipped(input, r->output, index);
    return {};
  }
  env.reporter.DoneWithAI(input, r->output, r->words_muted, index, r->ai_status, r->duration, r->flagged,
                          r->ai_error, r->timings);
  return {};
}

}  // namespace quelvox
