#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/env.h"
#include "base/gofmt.h"
#include "base/scope_guard.h"
#include "base/temporaries.h"

namespace quelvox {
namespace {

// Lets the pipe behind `fd` hold up to kPipeBytes, so that a reader and a writer that share the
// cores with other work ride over each other's pauses. A pipe that cannot grow keeps its size.
void widenPipe(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes); }

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Which files readAll takes.
enum class Kinds { kAny, kRegularOnly };

Result<std::string> readAll(const std::string& path, size_t max_bytes, Kinds kinds) {
  // A file that must be regular is opened without waiting for a FIFO's writer, and without
  // becoming a terminal's controlling process, so that it can be refused.
  int flags = O_RDONLY | O_CLOEXEC;
  if (kinds == Kinds::kRegularOnly) flags |= O_NONBLOCK | O_NOCTTY;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Fail(SysError("open", path, errno));
  ScopeGuard closer([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(SysError("read", path, EISDIR));
  if (kinds == Kinds::kRegularOnly) {
    if (!S_ISREG(st.st_mode)) {
      return Fail(Error::Typed(fmt::format("read {}: not a regular file", path), NotRegularFile{}));
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  std::string text;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) return Fail(SysError("read", path, EFBIG));
    text.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (static_cast<size_t>(n) > max_bytes - text.size()) return Fail(SysError("read", path, EFBIG));
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string ErrnoText(int err, ReasonCase reason_case) {
  // strerror_r underneath, so concurrent callers never share a buffer.
  std::string text = std::generic_category().message(err);
  if (reason_case == ReasonCase::kLower && !text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err, ReasonCase reason_case) {
  return Error::Typed(fmt::format("{} {}: {}", op, path, ErrnoText(err, reason_case)), OSError(err));
}

Result<std::string> ReadFile(const std::string& path) {
  return readAll(path, std::string().max_size(), Kinds::kAny);
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  return readAll(path, max_bytes, Kinds::kAny);
}

Result<std::string> ReadUserFile(const std::string& path, size_t max_bytes) {
  return readAll(path, max_bytes, Kinds::kRegularOnly);
}

std::string NotRegularFileText(std::string_view name, std::string_view path) {
  return fmt::format("{} {}: not a regular file", name, path);
}

Status WriteAll(int fd, std::string_view data, const std::string& path, ReasonCase reason_case) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno, reason_case));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// For "/a/b" the search starts after the root slash and handles "/a", then finds no further slash,
// handles the whole path and returns. An empty `dir` counts as success.
Status MakeDirs(const std::string& dir, mode_t mode, ReasonCase reason_case) {
  if (dir.empty() || isDir(dir)) return {};
  // Make each prefix ending before a slash, then `dir` itself; existing ones are skipped.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string part = dir.substr(0, slash);
    struct stat st;
    if (::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", part, ENOTDIR, reason_case));
    } else if (::mkdir(part.c_str(), mode) != 0) {
      // Saved because the stat inside isDir may overwrite errno.
      int err = errno;
      // EEXIST: made by someone else just now, or a name that stat cannot follow (a symbolic
      // link that leads nowhere).
      if (!(err == EEXIST && isDir(part))) return Fail(SysError("mkdir", part, err, reason_case));
    }
    if (slash == std::string::npos) return {};
  }
}

Result<std::string> FindExecutable(std::string_view name) {
  std::string path = GetEnv("PATH");
  // The last entry moves `pos` past the end, which stops the loop. With a PATH of "/a:bin:/b" it
  // tries /a, skips bin and tries /b; an unset PATH gives one empty entry and so the failure
  // below.
  for (size_t pos = 0; pos <= path.size();) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string_view dir = std::string_view(path).substr(pos, end - pos);
    pos = end + 1;
    // A relative entry would run whatever the current directory holds.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = fmt::format("{}/{}", dir, name);
    struct stat st;
    // stat follows symbolic links, so a link to a program qualifies; one execute bit of owner,
    // group or others is enough.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return Fail(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)));
}

Result<std::string> MakePrivatePipe(std::string_view prefix, std::string_view name) {
  Result<std::string> dir = MakePrivateDir(prefix);
  if (!dir) return Fail(dir.error());
  std::string path = fmt::format("{}/{}", *dir, name);
  if (::mkfifo(path.c_str(), 0600) != 0) {
    int err = errno;
    ::rmdir(dir->c_str());
    return Fail(SysError("create", path, err, ReasonCase::kLower));
  }
  return path;
}

// The pipe goes first because rmdir removes only an empty directory. Results are ignored, so a
// pipe that is already gone does no harm.
void RemovePrivatePipe(const std::string& path) {
  ::unlink(path.c_str());
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) ::rmdir(path.substr(0, slash).c_str());
}

Result<int> OpenPipeWriter(const Context& ctx, const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      widenPipe(fd);
      return fd;
    }
    // ENXIO: no reader has the pipe open yet.
    if (errno != ENXIO && errno != EINTR) return Fail(SysError("open", path, errno, ReasonCase::kLower));
    if (!ctx.SleepFor(std::chrono::milliseconds(5))) return Fail(ctx.ErrOrCanceled());
  }
}

Result<int> OpenPipeReader(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno, ReasonCase::kLower));
  widenPipe(fd);
  return fd;
}

Result<size_t> ReadPipe(const Context& ctx, int fd, const std::string& path, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    // Before a writer came, a read finds nothing, as at the end; poll tells the two apart: it
    // reports the pipe readable only once there is data, or a writer came and closed it.
    pollfd in{fd, POLLIN, 0};
    // The 50 ms limit bounds how long an ended context goes unnoticed while the pipe is idle.
    int ready = ::poll(&in, 1, 50);
    if (ready < 0 && errno != EINTR) return Fail(SysError("read", path, errno, ReasonCase::kLower));
    if (ready <= 0) {
      if (ctx.Done()) return Fail(ctx.ErrOrCanceled());
      continue;
    }
    // Each read continues behind the bytes already stored: with `size` 8, five bytes followed by a
    // close return 5.
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      return Fail(SysError("read", path, errno, ReasonCase::kLower));
    }
  }
  return got;
}

}  // namespace quelvox
