/*
 * Looks for an ffmpeg program in a fixed order of places and returns the first path that passes a
 * file check, without running it.
 */
#include "cli/find_ffmpeg.h"

#include <filesystem>
#include <vector>

#include "base/env.h"
#include "base/files.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;

bool IsFile(const fs::path& p) {
  // The error_code overloads report failures without throwing, so a path that cannot be examined
  // for existence counts as absent.
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

}  // namespace

Result<std::string> findFFmpeg() {
  std::vector<fs::path> candidates;
  if (auto v = GetEnv("FFMPEG_PATH"); !v.empty()) {
    // A value that names no file is not an error; the search goes on with $PATH.
    if (IsFile(v)) return v;
  }
  if (auto p = FindExecutable("ffmpeg")) return *p;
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
  // The list is tested in the order it was filled, so the folder of the running program comes
  // before the system locations.
  for (const auto& c : candidates) {
    if (IsFile(c)) return c.string();
  }
  return Fail("ffmpeg not found");
}

}  // namespace quelvox
