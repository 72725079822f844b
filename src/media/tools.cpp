#include "media/tools.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/gofmt.h"

namespace quelvox {

namespace {

bool isNonDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  std::string path = GetEnv("PATH");
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return Fail(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)));
}

Result<std::string> resolveToolPath(std::string_view tool) {
  if (tool == "ffmpeg") {
    std::string env = trimSpace(GetEnv("FFMPEG_PATH"));
    if (!env.empty() && isNonDirectory(env)) return env;
  }
  if (auto found = lookPath(tool)) return *found;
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
