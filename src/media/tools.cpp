/*
 * Finds the audio tools, runs them through runCommand and picks the useful lines out of their
 * standard error. A failed lookup becomes a ToolRun with an error, so callers handle it in the
 * same way as a failed child. Both log readers walk the views from splitLines, which point into
 * the caller's text, and copy what they return into strings of their own.
 */
#include "media/tools.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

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

// Every line of `text`, "\r" (ffmpeg's progress line end) counting as a line end too.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find_first_of("\r\n");
    // Without a further line end, `end` is npos and substr takes the whole rest. "a\r\nb" gives
    // "a", "" and "b"; the empty piece does no harm, since both callers pass over it.
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Whether a line of ffmpeg's log describes the run rather than what went wrong.
bool isDescription(std::string_view line) {
  // The empty test must come first, because front() needs at least one character.
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return true;  // streams, metadata
  for (std::string_view lead : {"Input #", "Output #", "Stream mapping:", "Press [q]",
                                "size=", "video:", "ffmpeg version", "ffprobe version"}) {
    if (line.substr(0, lead.size()) == lead) return true;
  }
  return false;
}

}  // namespace

Result<std::string> resolveToolPath(std::string_view tool) {
  if (tool == "ffmpeg") {
    std::string env(TrimSpace(GetEnv("FFMPEG_PATH")));
    // An unset, blank or unusable FFMPEG_PATH is not an error: the search goes on as for any other
    // tool.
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

std::string toolErrorLines(std::string_view stderr_text, size_t max_lines) {
  std::vector<std::string_view> kept;
  for (std::string_view line : splitLines(stderr_text)) {
    while (!line.empty() && IsASCIISpace(line.back())) line.remove_suffix(1);
    if (!isDescription(line)) kept.push_back(line);
  }
  std::string out;
  // Six kept lines with max_lines 4 start at index 2. The comparison keeps the unsigned
  // subtraction from wrapping when fewer lines than the limit were kept.
  for (size_t i = kept.size() > max_lines ? kept.size() - max_lines : 0; i < kept.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += kept[i];
  }
  return out;
}

Error ToolRunError(const ToolRun& run, std::string_view what) {
  std::string message = fmt::format("{}: {}", run.error->message(), TrimSpace(run.stderr_text));
  if (!what.empty()) message = fmt::format("{}: {}", what, message);
  return Error(std::move(message), *run.error);
}

std::optional<std::string> ffmpegWriteError(std::string_view stderr_text) {
  for (std::string_view line : splitLines(stderr_text)) {
    for (std::string_view sign :
         {"Error writing trailer", "Error closing file", "av_interleaved_write_frame()", "Error muxing",
          "No space left on device", "Disk quota exceeded", "File too large", "Input/output error"}) {
      // Lines are the outer loop, so the earliest matching line wins, whatever the order of the
      // signs.
      if (line.find(sign) != std::string_view::npos) return std::string(TrimSpace(line));
    }
  }
  return std::nullopt;
}

std::string toolFileArg(const std::string& path) {
  size_t colon = path.find(':');
  if (path.empty() || path[0] == '/' || colon == std::string::npos) return path;
  // A slash before the colon puts the colon in a later component: "a/b:c" stays, while "b:c/d"
  // becomes "./b:c/d". With no slash at all find gives npos, which is never below `colon`, so
  // "b:c" gets the prefix too.
  if (path.find('/') < colon) return path;
  return "./" + path;
}

}  // namespace quelvox
