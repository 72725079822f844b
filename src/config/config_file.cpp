// The config file ~/.quelvox/config.yaml: locating, loading and saving it.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/env.h"
#include "base/gofmt.h"
#include "base/logger.h"
#include "config/config.h"
#include "config/config_yaml.h"

namespace quelvox {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Marks a read that failed because the file does not exist.
struct FileMissing : ErrorPayload {};

Error sysError(std::string_view op, const std::string& path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return Error::Typed(std::move(msg), FileMissing());
  return Error(std::move(msg));
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path, errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(sysError("read", path, err));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and missing parents with mode `mode` (less the umask). An existing directory is
// fine; an existing file of another kind is not.
Status makeDirs(const std::string& dir, mode_t mode) {
  if (isDir(dir)) return {};
  fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty() && parent != fs::path(dir)) {
    if (auto st = makeDirs(parent.string(), mode); !st) return st;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && !(errno == EEXIST && isDir(dir))) {
    return Fail(sysError("mkdir", dir, errno == EEXIST ? ENOTDIR : errno));
  }
  return {};
}

// The file a write to `path` should replace: the target of a symbolic link, so that renaming
// over it keeps the user's link in place.
std::string writeTarget(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path target = fs::weakly_canonical(path, ec);
  return ec ? path : target.string();
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return Fail(sysError("sync", path, errno));
  return {};
}

// Replaces `path` with `data` through a temporary file of mode 0600 in the same directory, so
// that a crash or a full disk leaves either the old or the new file, never a truncated one.
Status replaceFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(sysError("create temporary file", tmp, errno));
  Status st = ::fchmod(fd, kFileMode) == 0 ? writeAll(fd, data, tmp) : Fail(sysError("chmod", tmp, errno));
  if (::close(fd) != 0 && st) st = Fail(sysError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(sysError("rename", tmp, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  if (int dfd = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The existing file's settings; an empty record when there is no file yet.
Result<CLIConfig> readExisting(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    if (text.error().has<FileMissing>()) return CLIConfig{};
    return Fail(Wrap(text.error(), "cannot read existing config"));
  }
  auto cfg = ParseConfigYAML(*text);
  if (!cfg) return Fail(Wrap(cfg.error(), "cannot parse existing config"));
  return cfg;
}

}  // namespace

Result<std::string> ConfigDir() {
  auto home = HomeDir();
  if (!home) {
    return Fail(
        Error("cannot determine home directory: $HOME is not set and the user has no home directory entry",
              home.error()));
  }
  return (fs::path(*home) / ".quelvox").string();
}

Result<std::string> ConfigPath() {
  auto dir = ConfigDir();
  if (!dir) return dir;
  return (fs::path(*dir) / "config.yaml").string();
}

Result<CLIConfig> LoadYAML(const std::string& path) {
  auto text = readFile(path);
  if (!text) return Fail(Wrap(text.error(), fmt::format("reading config {}", Quote(path))));
  auto cfg = ParseConfigYAML(*text);
  if (!cfg) return Fail(Wrap(cfg.error(), fmt::format("parsing config {}", Quote(path))));
  return cfg;
}

std::optional<CLIConfig> LoadYAMLDefault() {
  auto path = ConfigPath();
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*path, ec) && !ec) return std::nullopt;
  auto cfg = LoadYAML(*path);
  if (!cfg) {
    // The run goes on without the file, but the user must learn why their settings do not apply.
    Diagnostic(fmt::format("warning: ignoring the config file: {}", cfg.error().message()));
    return std::nullopt;
  }
  return *cfg;
}

Status Save(const CLIConfig& cfg) {
  auto dir = ConfigDir();
  if (!dir) return Fail(dir.error());
  if (auto st = makeDirs(*dir, kDirMode); !st)
    return Fail(Wrap(st.error(), "cannot create config directory"));
  // Keys live in this directory: narrow it when it was made wider (best effort).
  if (struct stat st; ::stat(dir->c_str(), &st) == 0 && (st.st_mode & 07777) != kDirMode) {
    ::chmod(dir->c_str(), kDirMode);
  }
  std::string path = writeTarget((fs::path(*dir) / "config.yaml").string());
  auto existing = readExisting(path);
  if (!existing) return Fail(existing.error());
  auto text = EncodeConfigYAML(Merge(*existing, cfg));
  if (!text) return Fail(Wrap(text.error(), "cannot serialize config"));
  if (auto st = replaceFile(path, *text); !st) return Fail(Wrap(st.error(), "cannot write config"));
  return {};
}

}  // namespace quelvox
