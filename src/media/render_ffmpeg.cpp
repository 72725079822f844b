/*
 * Runs ffmpeg from the set path or from a lookup, and lets equal argument lists share one
 * successful run. runOnce claims a list in the shared map, calls run with the mutex released, then
 * stores or erases the entry. Different lists can therefore run at the same time.
 */
#include "media/render_ffmpeg.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "media/tools.h"

namespace quelvox {

// The runs that runOnce keeps: an argument list without a run yet is being run.
struct renderFFmpeg::answers {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::vector<std::string>, std::optional<ToolRun>> runs;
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
    // Taking the mutex before notifying keeps a cancel from falling between the waiter's
    // ctx.Done() check and its sleep, where the wake-up would be lost.
    auto wake = ctx.OnDone([a] {
      std::lock_guard<std::mutex> lock(a->mu);
      a->changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(a->mu);
    decltype(a->runs)::iterator it;
    // The predicate looks the entry up afresh on each wake, since a failed run erases it. One
    // waiter then claims the list and the others wait on.
    a->changed.wait(lock, [&] {
      it = a->runs.find(args);
      return it == a->runs.end() || it->second || ctx.Done();
    });
    // A kept answer is returned even when the context has ended.
    if (it != a->runs.end() && it->second) return *it->second;
    if (ctx.Done()) return ToolRun{"", "", ctx.ErrOrCanceled()};
    a->runs.emplace(args, std::nullopt);
  }
  ToolRun got = run(ctx, args);
  {
    std::lock_guard<std::mutex> lock(a->mu);
    if (got.ok()) {
      a->runs[args] = got;
    } else {
      a->runs.erase(args);
    }
  }
  // Waiters for different lists share this condition variable, so waking just one could pick a
  // caller whose list is still running.
  a->changed.notify_all();
  return got;
}

}  // namespace quelvox
