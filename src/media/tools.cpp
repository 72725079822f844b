#include "media/tools.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/strings.h"

namespace quelvox {

namespace {

bool isNonDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> resolveToolPath(std::string_view tool) {
  if (tool == "ffmpeg") {
    std::string env(TrimSpace(GetEnv("FFMPEG_PATH")));
    if (!env.empty() && isNonDirectory(env)) return env;
  }
  if (auto found = FindExecutable(tool)) return *found;
  for (const char* dir : {"/opt/homebrew/bin/", "/usr/local/bin/", "/opt/local/bin/"}) {
    std::string candidate = dir + std::string(tool);
    if (isNonDirectory(candidate)) return candidate;
  }
  return Fail(
      fmt::format("{} not found. Please install it: {}", tool, fmt::format("winget install {}", tool)));
}

ToolRun runToolWithFallback(const Context& ctx, std::string_view tool, const std::vector<std::string>& args) {
  auto path = resolveToolPath(tool);
  if (!path) return ToolRun{"", "", path.error()};
  return runCommand(ctx, *path, args);
}

std::string toolFileArg(const std::string& path) {
  size_t colon = path.find(':');
  if (path.empty() || path[0] == '/' || colon == std::string::npos) return path;
  if (path.find('/') < colon) return path;
  return "./" + path;
}

}  // namespace quelvox
