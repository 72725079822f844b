/*
 * Exercises error wrapping and context cancellation. Wrap puts its text in front of the cause's
 * message and keeps the cause's typed payload within reach of find, while a context passes its end
 * on to derived contexts, sleepers and registered callbacks.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace quelvox {
namespace {

TEST(Error, WrapKeepsTypedCausesReachable) {
  Error root = Error::Typed("unauthorized", HTTPStatus(401));
  Error mid = Wrap(root, "transcription failed");
  Error top = Wrap(ExitError(2, mid.message()), "batch");
  EXPECT_EQ(mid.message(), "transcription failed: unauthorized");
  ASSERT_NE(mid.find<HTTPStatus>(), nullptr);
  EXPECT_EQ(mid.find<HTTPStatus>()->status, 401);
  EXPECT_EQ(top.find<ExitCode>()->code, 2);
  EXPECT_EQ(top.find<HTTPStatus>(), nullptr);  // ExitError was built from text, not wrapped
  EXPECT_EQ(Error("plain").find<ExitCode>(), nullptr);
}

TEST(Context, CancelReachesChildrenWaitersAndCallbacks) {
  auto parent = Context::Background().WithCancel();
  auto child = parent.WithTimeout(std::chrono::hours(1));
  int called = 0;
  auto token = child.OnDone([&] { ++called; });
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  // The context is already done, so this must return false at once; a sleep that ignored that
  // would hold the test for an hour.
  EXPECT_FALSE(child.SleepFor(std::chrono::hours(1)));
  EXPECT_EQ(called, 1);
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_TRUE(child.Err()->has<Cancelled>());
}

TEST(Context, DeadlineEndsSleepAndFiresCallback) {
  auto ctx = Context::Background().WithTimeout(std::chrono::milliseconds(30));
  std::atomic<int> called = 0;
  auto token = ctx.OnDone([&] { ++called; });
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  // The callback may run only after SleepFor has returned, so the test polls, for 100 rounds of 5
  // ms at the longest, before it checks the count.
  for (int i = 0; i < 100 && called == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(called, 1);
  EXPECT_TRUE(Context::Background().SleepFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace quelvox
