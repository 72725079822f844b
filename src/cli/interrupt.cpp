#include "cli/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace quelvox {
namespace {

// The signals that end a run, what the run then says, and whether the same signal again ends the
// process at once.
struct StopSignal {
  int sig;
  std::string_view text;
  bool insists;
};

constexpr StopSignal kStopSignals[] = {
    {SIGINT, "interrupted", true},
    {SIGTERM, "terminated", true},
    {SIGHUP, "hung up", false},
    {SIGPIPE, "output closed", false},
};

const StopSignal* findStop(int sig) {
  for (const StopSignal& s : kStopSignals) {
    if (s.sig == sig) return &s;
  }
  return nullptr;
}

// The watcher that a SIGPIPE is passed to; set while a guard lives.
std::atomic<bool> g_watching{false};
pthread_t g_watcher;

sigset_t signalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  return set;
}

// What the watcher waits for, blocked in every thread so that only the watcher takes them.
// SIGPIPE is the exception: it is raised in the thread that wrote, which runs onBrokenPipe to
// tell the watcher. SIGUSR2 only wakes the watcher when the guard ends.
sigset_t watchedSignals() { return signalSet({SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR2}); }

// True when `fd` is a pipe or socket whose reader has gone.
bool readerGone(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Runs in the thread whose write raised SIGPIPE; only async-signal-safe calls. A pipe to a child
// that closed early fails that write with EPIPE and nothing more; a closed standard output or
// error ends the run, as nobody reads what it says any longer.
void onBrokenPipe(int) {
  int saved = errno;
  if (g_watching.load() && (readerGone(STDOUT_FILENO) || readerGone(STDERR_FILENO))) {
    pthread_kill(g_watcher, SIGPIPE);
  }
  errno = saved;
}

void setPipeAction(void (*handler)(int), struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, old);
}

}  // namespace

std::string_view StopText(int sig) {
  const StopSignal* s = findStop(sig);
  return s ? s->text : "stopped";
}

InterruptGuard::InterruptGuard(Context ctx) : ctx_(std::move(ctx)) {
  sigset_t watched = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &watched, &old_mask_);
  watcher_ = std::thread([this] { watch(); });
  g_watcher = watcher_.native_handle();
  g_watching = true;
  setPipeAction(onBrokenPipe, &old_pipe_action_);
  // The watcher keeps SIGPIPE blocked; this thread and those it starts take it themselves.
  sigset_t pipe = signalSet({SIGPIPE});
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

InterruptGuard::~InterruptGuard() {
  if (received_ == SIGPIPE) {
    // Nobody reads the output: the last error line must fail quietly, not kill the process.
    setPipeAction(SIG_IGN, nullptr);
  } else {
    ::sigaction(SIGPIPE, &old_pipe_action_, nullptr);
  }
  g_watching = false;
  stopping_ = true;
  pthread_kill(watcher_.native_handle(), SIGUSR2);
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void InterruptGuard::watch() {
  sigset_t set = watchedSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (stopping_) return;
    const StopSignal* stop = findStop(sig);
    if (stop == nullptr) continue;
    int expected = 0;
    if (received_.compare_exchange_strong(expected, sig)) {
      ctx_.Cancel();
    } else if (stop->insists) {
      _exit(128 + sig);
    }
  }
}

}  // namespace quelvox
