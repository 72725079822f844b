/*
 * Blocks the signals before starting the watcher, which inherits the mask and collects them with
 * sigwait. On destruction, stopping_ is set before SIGUSR2 wakes the watcher, and the old mask
 * returns only after the join.
 */
#include "cli/interrupt.h"

#include <pthread.h>
#include <unistd.h>

namespace quelvox {
namespace {

// SIGUSR2 only wakes the watcher when the guard ends.
sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

InterruptGuard::InterruptGuard(Context ctx) : ctx_(std::move(ctx)) {
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  watcher_ = std::thread([this] { watch(); });
}

InterruptGuard::~InterruptGuard() {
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
    if (sig == SIGUSR2) continue;
    int expected = 0;
    // The exchange succeeds only while received_ is 0. SIGTERM followed by SIGINT therefore exits
    // with 128 + 2 = 130.
    if (!received_.compare_exchange_strong(expected, sig)) _exit(128 + sig);
    ctx_.Cancel();
  }
}

}  // namespace quelvox
