#include "base/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "base/scope_guard.h"
#include "base/utf8.h"

namespace quelvox {
namespace {

// Makes a finished rename durable; a failure here loses nothing already written.
void syncDirectory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Fills, chmods and syncs the open temporary file `fd`, then closes it.
Status fillTemporary(int fd, const std::string& tmp, const AtomicFill& fill, mode_t mode) {
  ScopeGuard closer([fd] { ::close(fd); });
  if (auto st = fill(fd, tmp); !st) return st;
  // Widen the mode only now that the content is complete; the sync then covers it too.
  if (::fchmod(fd, mode) != 0) return Fail(SysError("chmod", tmp, errno));
  if (::fsync(fd) != 0) return Fail(SysError("sync", tmp, errno));
  closer.Dismiss();
  if (::close(fd) != 0) return Fail(SysError("close", tmp, errno));
  return {};
}

// The temporary name beside `path`: its own name with ".tmp-XXXXXX" after it, the name cut short
// (between two characters) where the whole would not fit in a file name.
std::string temporaryTemplate(const std::string& path) {
  constexpr std::string_view kSuffix = ".tmp-XXXXXX";
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string_view name = UTF8Prefix(std::string_view(path).substr(start), NAME_MAX - kSuffix.size());
  return path.substr(0, start) + std::string(name) + std::string(kSuffix);
}

}  // namespace

Status PlaceNew(const std::string& source, const std::string& target) {
  // link() never replaces: an existing target, even one that appeared a moment ago, fails it.
  if (::link(source.c_str(), target.c_str()) == 0) {
    ::unlink(source.c_str());
    return {};
  }
  int err = errno;
  if (err == EPERM || err == EOPNOTSUPP) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) err = errno;
  }
  return Fail(SysError("create", target, err));
}

Status Rename(const std::string& source, const std::string& target) {
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", target, errno));
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return Fail(SysError("rename", fmt::format("{} {}", source, target), errno));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, const AtomicFill& fill, const AtomicWriteOptions& options) {
  std::string tmp = temporaryTemplate(path);
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SysError("create temporary file", path, errno));
  ScopeGuard remove_tmp([&tmp] { ::unlink(tmp.c_str()); });
  if (auto st = fillTemporary(fd, tmp, fill, options.mode); !st) return st;
  if (options.replace) {
    // A plain rename replaces the target in one step, so a reader never finds the file missing.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return Fail(SysError("rename", fmt::format("{} {}", tmp, path), errno));
    }
    remove_tmp.Dismiss();
  } else if (Status placed = PlaceNew(tmp, path); !placed) {
    return placed;
  }
  syncDirectory(path);
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  return WriteFileAtomic(
      path, [data](int fd, const std::string& tmp) { return WriteAll(fd, data, tmp); }, options);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, AtomicWriteOptions{.mode = mode});
}

}  // namespace quelvox
