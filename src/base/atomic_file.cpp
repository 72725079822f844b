#include "base/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace quelvox {
namespace {

Error sysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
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
  return {};
}

// Makes a finished rename durable; a failure here loses nothing already written.
void syncDirectory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status Rename(const std::string& source, const std::string& target) {
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Fail(sysError("remove", target, errno));
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return Fail(sysError("rename", fmt::format("{} {}", source, target), errno));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(sysError("create temporary file", path, errno));
  Status st = ::fchmod(fd, mode) == 0 ? writeAll(fd, data, tmp) : Fail(sysError("chmod", tmp, errno));
  if (st && ::fsync(fd) != 0) st = Fail(sysError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = Fail(sysError("close", tmp, errno));
  // A plain rename replaces the target in one step, so a reader never finds the file missing.
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Fail(sysError("rename", fmt::format("{} {}", tmp, path), errno));
  }
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  syncDirectory(path);
  return {};
}

}  // namespace quelvox
