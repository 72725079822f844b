#include "instrumental/render_ffmpeg.h"

#include "media/tools.h"

namespace quelvox {

ToolRun renderFFmpeg::run(const Context& ctx, const std::vector<std::string>& args) const {
  if (!path.empty()) return runCommand(ctx, path, args);
  return runToolWithFallback(ctx, "ffmpeg", args);
}

}  // namespace quelvox
