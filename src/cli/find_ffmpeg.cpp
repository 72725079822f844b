#include "cli/find_ffmpeg.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/env.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;

bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

std::optional<fs::path> LookPath(const std::string& name) {
  std::string path = GetEnv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    fs::path candidate = fs::path(dir) / name;
    if (IsFile(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> findFFmpeg() {
  std::vector<fs::path> candidates;
  if (auto v = GetEnv("FFMPEG_PATH"); !v.empty()) {
    if (IsFile(v)) return v;
  }
  if (auto p = LookPath("ffmpeg")) return p->string();
  std::error_code ec;
  if (auto self = fs::read_symlink("/proc/self/exe", ec); !ec) {
    candidates.push_back(self.parent_path() / "ffmpeg.exe");
  }
  if (auto v = GetEnv("LOCALAPPDATA"); !v.empty()) {
    candidates.push_back(fs::path(v) / "Microsoft" / "WinGet" / "Packages" / "ffmpeg.exe");
  }
  if (auto v = GetEnv("ProgramFiles"); !v.empty()) {
    candidates.push_back(fs::path(v) / "ffmpeg" / "bin" / "ffmpeg.exe");
  }
  for (const char* p : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/opt/local/bin/ffmpeg"}) {
    candidates.emplace_back(p);
  }
  for (const auto& c : candidates) {
    if (IsFile(c)) return c.string();
  }
  return Fail("ffmpeg not found");
}

}  // namespace quelvox
