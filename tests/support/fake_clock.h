#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace quelvox::testing {

// A clock whose sleeps return at once (unless the context has ended), advance the fake time and
// are recorded, so that back-off and polling tests run in microseconds.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1'780'000'000)))
      : now_(start) {}

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  bool Sleep(const Context& ctx, Duration d) override {
    if (ctx.Done()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    return true;
  }
  void Advance(Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  std::vector<Duration> sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  std::vector<Duration> sleeps_;
};

}  // namespace quelvox::testing
