#include "net/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace quelvox {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(RateLimiterTest, NoLimitNeverWaits) {
  for (int rpm : {0, -1}) {
    FakeClock clock;
    RateLimiter limiter(rpm, clock);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(limiter.Wait(Context::Background()));
    EXPECT_TRUE(clock.sleeps().empty());
  }
}

TEST(RateLimiterTest, AdmitsAtMostRpmInAnySixtySeconds) {
  FakeClock clock;
  const auto start = clock.Now();
  RateLimiter limiter(2, clock);

  ASSERT_TRUE(limiter.Wait(Context::Background()));
  clock.Advance(10s);
  ASSERT_TRUE(limiter.Wait(Context::Background()));
  EXPECT_TRUE(clock.sleeps().empty());

  // The third waits until the first leaves the span, the fourth until the second does.
  ASSERT_TRUE(limiter.Wait(Context::Background()));
  auto third = clock.Now() - start;
  EXPECT_GE(third, 60s);
  EXPECT_LE(third, 60s + 1ms);
  ASSERT_TRUE(limiter.Wait(Context::Background()));
  auto fourth = clock.Now() - start;
  EXPECT_GE(fourth, 70s);
  EXPECT_LE(fourth, 70s + 1ms);

  // After a quiet minute two are admitted at once again.
  clock.Advance(61s);
  size_t sleeps = clock.sleeps().size();
  ASSERT_TRUE(limiter.Wait(Context::Background()));
  ASSERT_TRUE(limiter.Wait(Context::Background()));
  EXPECT_EQ(clock.sleeps().size(), sleeps);
}

TEST(RateLimiterTest, EndedContextEndsTheWaitAndAdmitsNothing) {
  FakeClock clock;
  RateLimiter limiter(1, clock);
  ASSERT_TRUE(limiter.Wait(Context::Background()));
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto res = limiter.Wait(cancelled);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().has<Cancelled>());
  // The failed wait took no slot: the next caller is admitted once the first one leaves the span.
  clock.Advance(61s);
  ASSERT_TRUE(limiter.Wait(Context::Background()));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(RateLimiterTest, WaitersDoNotHoldTheLockAndEndWithTheirContext) {
  RateLimiter limiter(1);  // real clock: the waits below would last a minute
  ASSERT_TRUE(limiter.Wait(Context::Background()));

  Context slow = Context::Background().WithCancel();
  std::atomic<bool> slow_done{false};
  Status slow_result;
  std::thread waiter([&] {
    slow_result = limiter.Wait(slow);
    slow_done = true;
  });
  std::this_thread::sleep_for(20ms);

  // A second caller gets through the lock while the first one waits.
  auto start = std::chrono::steady_clock::now();
  auto quick = limiter.Wait(Context::Background().WithTimeout(30ms));
  EXPECT_FALSE(quick);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(slow_done);

  slow.Cancel();
  waiter.join();
  ASSERT_FALSE(slow_result);
  EXPECT_TRUE(slow_result.error().has<Cancelled>());
}

TEST(RateLimiterTest, ConcurrentCallersNeverExceedTheLimit) {
  RateLimiter limiter(3);
  Context ctx = Context::Background().WithTimeout(150ms);
  std::atomic<int> admitted{0}, refused{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] { (limiter.Wait(ctx) ? admitted : refused)++; });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(admitted, 3);
  EXPECT_EQ(refused, 5);
}

}  // namespace
}  // namespace quelvox
