#include "base/temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <random>

#include "base/env.h"
#include "base/files.h"
#include "base/scope_guard.h"

namespace quelvox {
namespace {

constexpr std::string_view kTempDirPrefix = "quelvox-";
// What WriteFileAtomic (base/atomic_file.h) adds to the name of the file it replaces.
constexpr std::string_view kAtomicSuffix = ".tmp-";
constexpr size_t kRandomLetters = 6;  // the XXXXXX of mkstemp
constexpr size_t kHiddenHexDigits = 16;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool allOf(std::string_view s, bool (*is)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is(c)) return false;
  }
  return true;
}

// The process id written as `digits`, or nothing when it is not one.
std::optional<pid_t> pidOf(std::string_view digits) {
  if (!allOf(digits, isDigit) || digits.size() > 10) return std::nullopt;
  long long pid = std::stoll(std::string(digits));
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Whose temporary a name is: the process id it carries, if any.
struct Owner {
  std::optional<pid_t> pid;
};

// "quelvox-<what>-<pid>-<6 letters or digits>[.<extension>]", as TempFileTemplate makes them.
std::optional<Owner> tempDirName(std::string_view name) {
  if (!name.starts_with(kTempDirPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kTempDirPrefix.size());
  size_t dot = rest.rfind('.');
  if (dot != std::string_view::npos && dot > rest.rfind('-')) {
    if (!allOf(rest.substr(dot + 1), isAlnum)) return std::nullopt;
    rest = rest.substr(0, dot);
  }
  size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || rest.size() - dash - 1 != kRandomLetters ||
      !allOf(rest.substr(dash + 1), isAlnum)) {
    return std::nullopt;
  }
  rest = rest.substr(0, dash);
  dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::optional<pid_t> pid = pidOf(rest.substr(dash + 1));
  if (!pid) return std::nullopt;
  return Owner{pid};
}

// ".<pid>-<16 hex>.quelvox-tmp" (MakeHiddenTemp) or ".<output>.<16 hex>.quelvox-tmp" (older
// versions, without a process id), either with ".tmp-XXXXXX" after it.
std::optional<Owner> hiddenName(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  const size_t atomic = kAtomicSuffix.size() + kRandomLetters;
  if (name.size() > atomic && name.substr(name.size() - atomic, kAtomicSuffix.size()) == kAtomicSuffix &&
      allOf(name.substr(name.size() - kRandomLetters), isAlnum)) {
    name.remove_suffix(atomic);
  }
  if (!name.ends_with(kHiddenTempSuffix)) return std::nullopt;
  std::string_view body = name.substr(1, name.size() - 1 - kHiddenTempSuffix.size());
  if (body.size() < kHiddenHexDigits + 2) return std::nullopt;
  if (!allOf(body.substr(body.size() - kHiddenHexDigits), isLowerHex)) return std::nullopt;
  char sep = body[body.size() - kHiddenHexDigits - 1];
  std::string_view before = body.substr(0, body.size() - kHiddenHexDigits - 1);
  if (sep == '.') return Owner{};
  if (sep != '-') return std::nullopt;
  std::optional<pid_t> pid = pidOf(before);
  if (!pid) return std::nullopt;
  return Owner{pid};
}

// Whether the process `pid` runs. One that exists but belongs to another user runs too.
bool running(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes the folder `name` in `parent` with the files in it; a folder that holds a folder stays.
bool removeFlatDir(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  ScopeGuard closer([dir] { ::closedir(dir); });
  std::vector<std::string> entries;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return false;
    entries.emplace_back(n);
  }
  for (const std::string& e : entries) ::unlinkat(fd, e.c_str(), 0);
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// Whether the entry `st` named `owner` is a leftover that no run owns any more.
bool stale(const struct stat& st, const Owner& owner, std::chrono::system_clock::time_point now) {
  if (st.st_uid != ::geteuid()) return false;
  if (std::chrono::system_clock::from_time_t(st.st_mtime) > now - kStaleTempAge) return false;
  return !(owner.pid && running(*owner.pid));
}

}  // namespace

std::string TempFileTemplate(std::string_view prefix, std::string_view extension) {
  std::string dir = TempDirPath();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return fmt::format("{}/{}{}-XXXXXX{}", dir, prefix, ::getpid(), extension);
}

Result<std::string> MakePrivateDir(std::string_view prefix) {
  std::string dir = TempFileTemplate(prefix);
  if (::mkdtemp(dir.data()) == nullptr) return Fail(SysError("create", dir, errno, ReasonCase::kLower));
  return dir;
}

Result<std::string> MakeHiddenTemp(const std::string& dir) {
  std::random_device random;
  for (;;) {
    std::string path =
        fmt::format("{}/.{}-{:08x}{:08x}{}", dir, ::getpid(), random(), random(), kHiddenTempSuffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return Fail(SysError("create", path, errno, ReasonCase::kLower));
  }
}

mode_t NewFileMode() {
  // umask(2) can only be read by setting it, which would race with files other threads create.
  static const mode_t mode = [] {
    auto status = ReadFile("/proc/self/status", 1 << 16);
    size_t at = status ? status->find("\nUmask:") : std::string::npos;
    if (at == std::string::npos) return static_cast<mode_t>(0644);
    mode_t mask = static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

std::vector<std::string> RemoveStaleTemporaries(const std::string& dir, TempPlace place,
                                                std::chrono::system_clock::time_point now) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  ScopeGuard closer([d] { ::closedir(d); });
  const int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    std::optional<Owner> owner = place == TempPlace::kTempDir ? tempDirName(name) : hiddenName(name);
    struct stat st;
    if (!owner || ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !stale(st, *owner, now))
      continue;
    bool gone = false;
    if (S_ISREG(st.st_mode)) {
      gone = ::unlinkat(fd, e->d_name, 0) == 0;
    } else if (S_ISDIR(st.st_mode) && place == TempPlace::kTempDir) {
      gone = removeFlatDir(fd, e->d_name);
    }
    if (gone) removed.push_back(dir + "/" + std::string(name));
  }
  return removed;
}

}  // namespace quelvox
