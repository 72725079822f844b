#include "media/scratch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/env.h"
#include "media/scratch_sound.h"

namespace quelvox {

namespace {

Error osError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::error_code(err, std::generic_category()).message();
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(fmt::format("{} {}: {}", op, path, reason));
}

bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with `mode` for each directory it makes.
Status makeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(osError("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto s = makeDirs(dir.substr(0, slash), mode); !s) return s;
  }
  if (mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (!(err == EEXIST && isDir(dir))) return Fail(osError("mkdir", dir, err));
  }
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(osError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) return Fail(osError("sync", path, errno));
  return {};
}

// Writes `data` to a temporary file beside `path` and moves it into place. A file that appeared
// at `path` in the meantime (another worker, or the user) is kept.
Status writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::string tmp = fmt::format("{}.tmp-{}-{}", path, getpid(), counter++);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(osError("open", tmp, errno));
  Status written = writeAll(fd, data, tmp);
  if (close(fd) != 0 && written) written = Fail(osError("close", tmp, errno));
  if (written) {
    if (link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      // A file system without hard links: fall back to a plain rename.
      if (rename(tmp.c_str(), path.c_str()) != 0) written = Fail(osError("rename", tmp, errno));
    }
  }
  unlink(tmp.c_str());
  return written;
}

}  // namespace

Result<std::string> EnsureScratchAsset() {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  std::string dir = *home + "/.quelvox/assets";
  std::string file = dir + "/scratch.mp3";

  struct stat st;
  if (stat(file.c_str(), &st) == 0 || errno != ENOENT) return file;
  if (auto s = makeDirs(dir, 0755); !s) return Fail(s.error());
  if (auto s = writeNewFile(file, ScratchSound(), 0644); !s) return Fail(s.error());
  return file;
}

}  // namespace quelvox
