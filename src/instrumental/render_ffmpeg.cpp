/*
 * Runs ffmpeg from the configured path or looks it up afresh; run() leaves that lookup to the tool
 * helper, while stream() resolves it first.
 */
#include "instrumental/render_ffmpeg.h"

#include "media/tools.h"

namespace quelvox {

ToolRun renderFFmpeg::run(const Context& ctx, const std::vector<std::string>& args) const {
  if (!path.empty()) return runCommand(ctx, path, args);
  return runToolWithFallback(ctx, "ffmpeg", args);
}

ToolRun renderFFmpeg::stream(const Context& ctx, const std::vector<std::string>& args,
                             const OutputHandlers& handlers) const {
  std::string exe = path;
  if (exe.empty()) {
    Result<std::string> found = resolveToolPath("ffmpeg");
    // Returns before streamCommand(), so `handlers` get no output.
    if (!found) return ToolRun{"", "", found.error()};
    exe = *found;
  }
  return streamCommand(ctx, exe, args, handlers);
}

}  // namespace quelvox
