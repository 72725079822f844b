#include "media/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "media/tools.h"

extern char** environ;

namespace quelvox {

namespace {

std::string signalText(int sig) {
#ifdef __GLIBC__
  if (const char* d = sigdescr_np(sig)) {
    std::string s = d;
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
  }
#endif
  return fmt::format("signal {}", sig);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Keeps every descriptor we hand to a child above 0-2, so that moving them onto the standard
// descriptors in the child never overwrites one that is still needed (quelvox may have been started
// with a closed standard stream).
Fd aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return Fd(fd);
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return Fd(moved);
}

struct PipeFds {
  Fd read, write;
};

Result<PipeFds> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno, ReasonCase::kLower));
  PipeFds p{aboveStdio(fds[0]), aboveStdio(fds[1])};
  if (p.read.get() < 0 || p.write.get() < 0) return Fail("pipe: " + ErrnoText(errno, ReasonCase::kLower));
  return p;
}

void resetSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
}

// Runs in the forked child: only async-signal-safe calls until exec. A failure to exec is sent
// back through `report_fd` as the errno value.
[[noreturn]] void execChild(const char* path, char* const* argv, int in_fd, int out_fd, int err_fd,
                            int report_fd, pid_t parent) {
  // Put the child in its own process group, so ctrl-c at the terminal won't reach it; quelvox
  // decides when it ends.
  setpgid(0, 0);
#ifdef __linux__
  // ...and take it down with us if quelvox dies without cleaning up.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
#else
  (void)parent;
#endif
  if (dup2(in_fd, 0) >= 0 && dup2(out_fd, 1) >= 0 && dup2(err_fd, 2) >= 0) {
    resetSignals();
    execve(path, argv, environ);
  }
  int err = errno;
  ssize_t ignored = write(report_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Splits a byte stream into lines ending in "\n", "\r\n" or "\r".
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>& fn) : fn_(fn) {}

  void Feed(std::string_view data) {
    if (!fn_) return;
    for (char c : data) {
      bool crlf = after_cr_ && c == '\n';
      after_cr_ = c == '\r';
      if (crlf) continue;
      if (c == '\n' || c == '\r') {
        fn_(pending_);
        pending_.clear();
      } else {
        pending_ += c;
      }
    }
  }
  void Finish() {
    if (fn_ && !pending_.empty()) fn_(pending_);
    pending_.clear();
  }

 private:
  const std::function<void(std::string_view)>& fn_;
  std::string pending_;
  bool after_cr_ = false;
};

struct OutputStream {
  Fd& fd;                // owned by the caller, so it stays open until the child is reaped
  std::string* capture;  // nullptr: not kept
  LineSplitter lines;
  const std::function<void(std::string_view)>* data;
};

// Reads both streams until they close, handing every chunk on as it arrives.
void drain(OutputStream& out, OutputStream& err) {
  OutputStream* streams[2] = {&out, &err};
  std::string buf(64 * 1024, '\0');
  for (;;) {
    pollfd pfds[2];
    OutputStream* polled[2];
    nfds_t n = 0;
    for (auto* s : streams) {
      if (s->fd.get() < 0) continue;
      pfds[n] = {s->fd.get(), POLLIN, 0};
      polled[n++] = s;
    }
    if (n == 0) break;
    if (poll(pfds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      OutputStream& s = *polled[i];
      ssize_t got = read(s.fd.get(), buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        s.fd.Reset();
        s.lines.Finish();
        continue;
      }
      std::string_view chunk(buf.data(), static_cast<size_t>(got));
      if (s.capture) s.capture->append(chunk);
      if (s.data && *s.data) (*s.data)(chunk);
      s.lines.Feed(chunk);
    }
  }
}

// Shared with the context's callback, which may still run after the call has returned.
struct ChildState {
  std::mutex mu;
  pid_t pid = -1;
  bool exited = false;  // exited but not yet reaped: killing its group is still safe
  bool killed = false;
};

void killGroup(const std::shared_ptr<ChildState>& st) {
  std::lock_guard<std::mutex> lock(st->mu);
  if (st->exited) return;
  if (kill(-st->pid, SIGKILL) != 0) kill(st->pid, SIGKILL);
  st->killed = true;
}

// Waits for the child without reaping it first, so that a concurrent kill never hits a reused pid.
Result<int> waitChild(ChildState& st) {
  siginfo_t info = {};
  while (waitid(P_PID, st.pid, &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.exited = true;
  }
  int status = 0;
  while (waitpid(st.pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait: " + ErrnoText(errno, ReasonCase::kLower));
  }
  return status;
}

std::optional<Error> statusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return std::nullopt;
    return Error::Typed(fmt::format("exit status {}", code), ProcessExit(code, 0));
  }
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return Error::Typed("signal: " + signalText(sig), ProcessExit(-1, sig));
}

Result<std::string> executablePath(const std::string& exe) {
  if (exe.find('/') != std::string::npos) return exe;
  return FindExecutable(exe);
}

// The program name followed by `args`: the argument vector before it becomes char pointers.
std::vector<std::string> argvWords(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(exe);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// Points into `words`, which must outlive the result. Ends in the nullptr that execve needs.
std::vector<char*> cStrings(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

// What one child is given: /dev/null as its input, a pipe for each output, and a pipe on which
// it reports a failed exec.
struct ChildFds {
  Fd devnull;
  PipeFds out, err, report;

  // Closes the ends the child holds, so each read end sees end-of-file when the child is gone.
  void closeChildEnds() {
    devnull.Reset();
    out.write.Reset();
    err.write.Reset();
    report.write.Reset();
  }
};

// Fails with the reason alone ("pipe: ..." or "open /dev/null: ..."). A pipe failure is
// reported before a failure to open /dev/null.
Result<ChildFds> openChildFds() {
  Fd devnull = aboveStdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int devnull_errno = errno;
  auto out = makePipe();
  auto err = makePipe();
  auto report = makePipe();
  for (const Result<PipeFds>* p : {&out, &err, &report}) {
    if (!*p) return Fail(p->error().message());
  }
  if (devnull.get() < 0) return Fail("open /dev/null: " + ErrnoText(devnull_errno, ReasonCase::kLower));
  return ChildFds{std::move(devnull), std::move(*out), std::move(*err), std::move(*report)};
}

Error startError(const std::string& exe, const std::string& reason) {
  return Error(fmt::format("fork/exec {}: {}", exe, reason));
}

// Returns the errno that the child sent back because its exec failed. Returns nothing once the
// exec succeeded: the report pipe is close-on-exec, so the read sees end-of-file.
std::optional<int> readExecErrno(const Fd& report) {
  int exec_errno = 0;
  ssize_t got;
  do {
    got = read(report.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof exec_errno)) return std::nullopt;
  return exec_errno;
}

// Forks and execs the child on `fds` and records its pid in `st`. Returns the reason when the
// child could not be started; a child whose exec failed has been reaped by then.
std::optional<std::string> startChild(const std::string& path, const std::vector<char*>& argv, ChildFds& fds,
                                      ChildState& st) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    execChild(path.c_str(), argv.data(), fds.devnull.get(), fds.out.write.get(), fds.err.write.get(),
              fds.report.write.get(), parent);
  }
  if (pid < 0) return ErrnoText(errno, ReasonCase::kLower);
  setpgid(pid, pid);  // also here, so the group exists before anyone may kill it
  st.pid = pid;
  fds.closeChildEnds();
  if (auto exec_errno = readExecErrno(fds.report.read)) {
    waitChild(st);
    return ErrnoText(*exec_errno, ReasonCase::kLower);
  }
  return std::nullopt;
}

// Reads both outputs until they close. Standard output is kept in `result` only when no handler
// takes it; standard error is always kept.
void collectOutput(ChildFds& fds, const OutputHandlers& handlers, ToolRun& result) {
  bool keep_stdout = !handlers.stdout_line && !handlers.stdout_data;
  OutputStream o{fds.out.read, keep_stdout ? &result.stdout_text : nullptr,
                 LineSplitter(handlers.stdout_line), &handlers.stdout_data};
  OutputStream e{fds.err.read, &result.stderr_text, LineSplitter(handlers.stderr_line), nullptr};
  drain(o, e);
}

bool wasKilled(ChildState& st) {
  std::lock_guard<std::mutex> lock(st.mu);
  return st.killed;
}

// The error of a child that was started. When `ctx` killed it, the context's error wins over the
// way the child ended.
std::optional<Error> endError(const Context& ctx, ChildState& st, const Result<int>& status) {
  if (wasKilled(st)) return ctx.Err().value_or(Error("context canceled"));
  if (!status) return status.error();
  return statusError(*status);
}

// A run that ended before any output: both texts are empty.
ToolRun failedRun(Error error) {
  ToolRun result;
  result.error = std::move(error);
  return result;
}

// runCommand and streamCommand, whose contracts are in media/process.h.
ToolRun run(const Context& ctx, const std::string& exe, const std::vector<std::string>& args,
            const OutputHandlers& handlers) {
  if (auto ended = ctx.Err()) return failedRun(*ended);
  auto path = executablePath(exe);
  if (!path) return failedRun(path.error());
  std::vector<std::string> words = argvWords(exe, args);
  std::vector<char*> argv = cStrings(words);
  auto fds = openChildFds();
  if (!fds) return failedRun(startError(exe, fds.error().message()));

  auto st = std::make_shared<ChildState>();
  if (auto reason = startChild(*path, argv, *fds, *st)) return failedRun(startError(exe, *reason));
  ToolRun result;
  auto token = ctx.OnDone([st] { killGroup(st); });
  collectOutput(*fds, handlers, result);
  auto status = waitChild(*st);
  token.reset();
  result.error = endError(ctx, *st, status);
  return result;
}

}  // namespace

ToolRun runCommand(const Context& ctx, const std::string& exe, const std::vector<std::string>& args) {
  return run(ctx, exe, args, OutputHandlers{});
}

ToolRun streamCommand(const Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                      const OutputHandlers& handlers) {
  return run(ctx, exe, args, handlers);
}

}  // namespace quelvox
