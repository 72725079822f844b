#include "run/inputs.h"

#include <errno.h>
#include <fmt/core.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/logger.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "words/input_format.h"

namespace quelvox {

namespace {

namespace fs = std::filesystem;

bool hasGlobChars(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

void warnTooLarge(const std::string& path, long long size) {
  Diagnostic(fmt::format("warning: skipping {} ({} bytes, exceeds {} byte limit)", EscapeControls(path), size,
                         kMaxInputBytes));
}

// Keeps `path` (made absolute) when it is a new regular audio file within the size limit. A FIFO
// that a pattern matches would block the run.
void addInput(const std::string& path, std::vector<std::string>& files, std::set<std::string>& seen) {
  auto abs = AbsolutePath(path);
  if (!abs || !isAudioFile(*abs) || seen.count(*abs) > 0 || !isPlainFile(*abs) || !withinSizeLimit(*abs))
    return;
  seen.insert(*abs);
  files.push_back(*abs);
}

// Adds the audio files that `pattern` matches; returns how many paths it matched.
size_t addGlobMatches(const std::string& pattern, std::vector<std::string>& files,
                      std::set<std::string>& seen) {
  glob_t matches{};
  size_t count = 0;
  if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
    count = matches.gl_pathc;
    for (size_t i = 0; i < matches.gl_pathc; ++i) addInput(matches.gl_pathv[i], files, seen);
  }
  ::globfree(&matches);
  return count;
}

// The entry names of `dir` in byte order; none when it cannot be read. Hidden entries are left
// out: they are not the user's songs (macOS leaves "._song.mp3" resource files on shared drives).
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.') names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void walkTree(const std::string& dir, std::vector<std::string>& files, std::set<std::string>& seen) {
  for (const std::string& name : listDir(dir)) {
    std::string path = JoinPath(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walkTree(path, files, seen);
      continue;
    }
    // Symbolic links are looked through for their target, but links to folders are neither walked
    // (no cycles) nor taken as files. Only regular files are songs: a FIFO would block the run.
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    if (st.st_size > kMaxInputBytes) {
      warnTooLarge(path, static_cast<long long>(st.st_size));
      continue;
    }
    auto abs = AbsolutePath(path);
    if (!abs || !isAudioFile(*abs) || seen.count(*abs) > 0) continue;
    seen.insert(*abs);
    files.push_back(*abs);
  }
}

}  // namespace

bool isPlainFile(const std::string& path) {
  struct stat st;
  // A file that exists is itself, whatever its name holds ("Song [Remastered 2011].mp3");
  // only names of nothing are glob patterns.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isAudioFile(const std::string& path) { return IsAudioExtension(FileExtension(path)); }

bool withinSizeLimit(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= kMaxInputBytes) return true;
  warnTooLarge(path, static_cast<long long>(st.st_size));
  return false;
}

Status refuseNonRegularFiles(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    struct stat st;
    if (::stat(arg.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return Fail(NotRegularFileText("input", arg));
    }
  }
  return {};
}

std::vector<std::string> expandInputs(const std::vector<std::string>& args, bool recursive) {
  std::vector<std::string> files;
  std::set<std::string> seen;
  for (const auto& arg : args) {
    struct stat st;
    if (::stat(arg.c_str(), &st) != 0) {
      // An existing name is always that file; only a missing one can be a pattern.
      size_t matched = errno == ENOENT && hasGlobChars(arg) ? addGlobMatches(arg, files, seen) : 0;
      if (matched == 0) Diagnostic(fmt::format("warning: {} matches no file", Quote(arg)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      walkDir(arg, recursive, files, seen);
    } else {
      addInput(arg, files, seen);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

void walkDir(const std::string& dir, bool recursive, std::vector<std::string>& files,
             std::set<std::string>& seen) {
  if (recursive) {
    walkTree(dir, files, seen);
    return;
  }
  for (const std::string& name : listDir(dir)) {
    std::string path = JoinPath(dir, name);
    if (isPlainFile(path)) addInput(path, files, seen);
  }
}

}  // namespace quelvox
