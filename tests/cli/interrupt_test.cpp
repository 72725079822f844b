#include "cli/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace quelvox {
namespace {

using namespace std::chrono_literals;

// Waits up to two seconds for `done`.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

bool pending(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

// A pipe whose reader has gone: its write end, -1 when no pipe could be made.
int brokenPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[0]);
  return fds[1];
}

TEST(InterruptGuardTest, EachStoppingSignalCancelsTheRunAndTheFirstOneCounts) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Context ctx = Context::Background().WithCancel();
    InterruptGuard guard(ctx);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(eventually([&] { return ctx.Done(); })) << StopText(sig);
    EXPECT_EQ(guard.received(), sig);
    // The shell passes a hangup on after the terminal's own: the second one must not end the
    // process before the run has cleaned up.
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    EXPECT_TRUE(eventually([] { return !pending(SIGHUP); }));
    EXPECT_EQ(guard.received(), sig);
  }
  EXPECT_EQ(StopText(SIGHUP), "hung up");
  EXPECT_EQ(StopText(SIGPIPE), "output closed");
}

// A pipe to a child that went away fails the write; a standard error that nobody reads any
// longer stops the run, and the writes after it fail quietly.
TEST(InterruptGuardTest, BrokenPipeStopsTheRunOnlyForAClosedStandardError) {
  Context ctx = Context::Background().WithCancel();
  int saved_stderr = ::dup(STDERR_FILENO);
  {
    InterruptGuard guard(ctx);
    int child = brokenPipe();
    ASSERT_GE(child, 0);
    EXPECT_EQ(::write(child, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(child);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ctx.Done());
    EXPECT_EQ(guard.received(), 0);

    int gone = brokenPipe();
    ASSERT_GE(gone, 0);
    ::dup2(gone, STDERR_FILENO);
    ::close(gone);
    EXPECT_EQ(::write(STDERR_FILENO, "x", 1), -1);
    EXPECT_TRUE(eventually([&] { return ctx.Done(); }));
    EXPECT_EQ(guard.received(), SIGPIPE);
    EXPECT_EQ(::write(STDERR_FILENO, "again", 5), -1);  // no second stop, no exit
  }
  EXPECT_EQ(::write(STDERR_FILENO, "Error: output closed\n", 21), -1);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace quelvox
