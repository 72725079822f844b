#include "run/batch.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/retry.h"
#include "run/classify.h"

namespace quelvox {
namespace {

// Counters of one batch, guarded by `mu`, which is also held while a file's final event is written
// (batch lock first, then the reporter's own lock).
struct BatchState {
  std::mutex mu;
  int succeeded = 0;
  int failed = 0;
  int skipped = 0;    // outputs already up to date
  int cancelled = 0;  // stopped while they ran
  int started = 0;
  int total_words_muted = 0;
  bool auth_failed = false;

  // Slots of files in flight.
  std::condition_variable slot_cv;
  int in_flight = 0;
};

// Counts and reports one file's outcome under the batch lock; an authentication failure stops
// the batch.
void finishFile(BatchState& state, const PipelineEnv& env, const Context& ctx, const std::string& path,
                int index, const Result<PipelineResult>& r) {
  std::lock_guard<std::mutex> lock(state.mu);
  if (!r && IsCancellation(r.error())) {
    ++state.cancelled;
    reportPipelineError(env.reporter, path, index, r.error());
  } else if (!r) {
    if (IsAuthError(r.error())) {
      state.auth_failed = true;
      ctx.Cancel();
    }
    ++state.failed;
    reportPipelineError(env.reporter, path, index, r.error());
  } else if (r->skipped) {
    ++state.skipped;
    env.reporter.Skipped(path, r->output, index);
  } else {
    ++state.succeeded;
    state.total_words_muted += r->words_muted;
    env.reporter.DoneWithAI(path, r->output, r->words_muted, index, r->ai_status, r->duration, r->flagged,
                            r->ai_error, r->timings);
  }
  --state.in_flight;
}

}  // namespace

Status processBatch(const Context& parent, const PipelineEnv& env, const std::vector<std::string>& inputs,
                    const OutputPlan& plan) {
  Context ctx = parent.WithCancel();
  const auto started = std::chrono::steady_clock::now();
  const int slots = std::max(1, env.cfg.concurrency);
  BatchState state;
  std::vector<std::thread> workers;

  for (size_t i = 0; i < inputs.size(); ++i) {
    if (ctx.Done()) break;
    {
      std::unique_lock<std::mutex> lock(state.mu);
      state.slot_cv.wait(lock, [&] { return state.in_flight < slots || ctx.Done(); });
      if (ctx.Done()) break;
      ++state.in_flight;
      ++state.started;
    }
    const std::string& path = inputs[i];
    int index = static_cast<int>(i) + 1;
    // The start event is written here, so files announce themselves in input order.
    env.reporter.Start(path, index);
    workers.emplace_back([&, path, index] {
      auto r = runPipeline(ctx, env, path, index, false, plan);
      finishFile(state, env, ctx, path, index, r);
      state.slot_cv.notify_all();
    });
  }
  // A cancel must also wake the start loop's wait; it has ended by now, so only join.
  for (auto& w : workers) w.join();

  const int total = static_cast<int>(inputs.size());
  const int not_started = total - state.started;
  env.reporter.BatchComplete(total, state.succeeded, state.failed, state.total_words_muted, state.skipped,
                             state.cancelled, not_started);
  env.reporter.BatchSummary(state.succeeded, state.failed, state.skipped, state.total_words_muted,
                            std::chrono::steady_clock::now() - started, state.cancelled, not_started);
  ctx.Cancel();  // release the derived context
  if (state.failed == 0) return {};
  if (state.auth_failed) {
    return Fail(
        ExitError(2,
                  "transcription auth failure — aborting batch. Run 'quelvox setup' or export the correct "
                  "<PROVIDER>_API_KEY environment variable."));
  }
  return Fail(
      ExitError(5, fmt::format("batch completed with {}/{} files failed. Inspect per-file errors and re-run "
                               "failed files.",
                               state.failed, total)));
}

}  // namespace quelvox
