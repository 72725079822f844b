#pragma once

#include <atomic>
#include <csignal>
#include <string_view>
#include <thread>

#include "base/context.h"

namespace quelvox {

// Ends a run cleanly when it is told to stop or when its output has nowhere to go: on SIGINT,
// SIGTERM, SIGHUP (the terminal closed), or SIGPIPE from a write to a standard output or error
// whose reader has gone. While the guard lives, a watcher thread takes these signals. The first
// one cancels `ctx`, so the run's children are killed, its temporary files removed and the
// events that apply written.
//
// A second SIGINT or SIGTERM ends the process at once with 128 + the signal's number. A second
// SIGHUP or SIGPIPE does not: the system sends those in bursts (the shell passes the terminal's
// hangup on, and every later write to a closed output raises another), not the user.
//
// Create it before any other thread starts (threads inherit the blocked signals); child
// processes reset their signal mask themselves. One guard at a time. Not copyable.
class InterruptGuard {
 public:
  explicit InterruptGuard(Context ctx);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The first signal received (SIGINT, SIGTERM, SIGHUP or SIGPIPE), or 0.
  int received() const { return received_.load(); }

 private:
  void watch();

  Context ctx_;
  sigset_t old_mask_;
  struct sigaction old_pipe_action_;
  std::atomic<int> received_{0};
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

// How a run that the signal `sig` ended says so: "interrupted" (SIGINT), "terminated" (SIGTERM),
// "hung up" (SIGHUP), "output closed" (SIGPIPE); "stopped" for any other signal.
std::string_view StopText(int sig);

}  // namespace quelvox
