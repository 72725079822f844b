/*
 * Runs ffmpeg to completion, with streamed output, or through runOnce, which shares successful
 * results between callers passing identical arguments. Those callers meet in the `kept` state,
 * where one runs the command while the others wait.
 */
#include "instrumental/render_ffmpeg.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "media/tools.h"

namespace quelvox {

// The runs that runOnce keeps, and those it is running.
struct renderFFmpeg::answers {
  // Guards both `done` and `running`.
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::vector<std::string>, ToolRun> done;
  std::set<std::vector<std::string>> running;
};

ToolRun renderFFmpeg::run(const Context& ctx, const std::vector<std::string>& args) const {
  if (!path.empty()) return runCommand(ctx, path, args);
  return runToolWithFallback(ctx, "ffmpeg", args);
}

ToolRun renderFFmpeg::stream(const Context& ctx, const std::vector<std::string>& args,
                             const OutputHandlers& handlers) const {
  std::string exe = path;
  if (exe.empty()) {
    Result<std::string> found = resolveToolPath("ffmpeg");
    if (!found) return ToolRun{"", "", found.error()};
    exe = *found;
  }
  return streamCommand(ctx, exe, args, handlers);
}

std::shared_ptr<renderFFmpeg::answers> renderFFmpeg::newAnswers() { return std::make_shared<answers>(); }

ToolRun renderFFmpeg::runOnce(const Context& ctx, const std::vector<std::string>& args) const {
  std::shared_ptr<answers> a = kept;
  {
    // Taking the mutex before notifying keeps a cancellation from slipping between a waiter's
    // check and its sleep.
    auto wake = ctx.OnDone([a] {
      std::lock_guard<std::mutex> lock(a->mu);
      a->changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(a->mu);
    a->changed.wait(lock, [&] { return a->running.count(args) == 0 || ctx.Done(); });
    // Looked up before the context, so a kept answer is returned even after cancellation. If the
    // previous run failed there is no entry, and one waiter runs the command itself.
    if (auto it = a->done.find(args); it != a->done.end()) return it->second;
    if (ctx.Done()) return ToolRun{"", "", ctx.ErrOrCanceled()};
    a->running.insert(args);
  }
  // Runs unlocked, so calls with other arguments proceed meanwhile.
  ToolRun got = run(ctx, args);
  {
    std::lock_guard<std::mutex> lock(a->mu);
    a->running.erase(args);
    if (got.ok()) a->done.emplace(args, got);
  }
  a->changed.notify_all();
  return got;
}

}  // namespace quelvox
