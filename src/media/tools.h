#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/process.h"

namespace quelvox {

// Finding and running the outside audio tools, "ffmpeg" and "ffprobe".

// The full path of `tool` ("ffmpeg" or "ffprobe"). First hit wins:
//   1. for ffmpeg only: $FFMPEG_PATH, trimmed, when it names an existing non-directory;
//   2. FindExecutable(tool) (base/files.h): the first absolute $PATH entry holding it;
//   3. /opt/homebrew/bin/<tool>, /usr/local/bin/<tool>, /opt/local/bin/<tool> (existing,
//      not a directory).
// Fails with "<tool> not found. Please install it: winget install <tool>".
Result<std::string> resolveToolPath(std::string_view tool);

// resolveToolPath then runCommand (see media/process.h). A failed lookup is returned as the
// error with both texts empty; the tool is not started.
ToolRun runToolWithFallback(const Context& ctx, std::string_view tool, const std::vector<std::string>& args);

// `path` in a form that ffmpeg and ffprobe read as a plain file name. They take a leading
// "name:" as a protocol ("pipe:", "concat:", "http:"), so a relative path whose first component
// holds a colon gets "./" in front; every other path comes back unchanged.
std::string toolFileArg(const std::string& path);

}  // namespace quelvox
