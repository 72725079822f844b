#pragma once

#include <atomic>
#include <csignal>
#include <thread>

#include "base/context.h"

namespace quelvox {

// Ends a run cleanly on SIGINT or SIGTERM. While the guard lives, both signals are blocked in
// every thread started after it and a watcher thread waits for them: the first one cancels
// `ctx`, so the run's children are killed, its temporary files removed and the events that apply
// written; a second one ends the process at once with 128 + the signal's number.
//
// Create it before any other thread starts (threads inherit the blocked signals); child
// processes reset their signal mask themselves. Not copyable.
class InterruptGuard {
 public:
  explicit InterruptGuard(Context ctx);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The first signal received (SIGINT or SIGTERM), or 0.
  int received() const { return received_.load(); }

 private:
  void watch();

  Context ctx_;
  sigset_t old_mask_;
  std::atomic<int> received_{0};
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace quelvox
