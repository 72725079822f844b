#pragma once

#include <chrono>
#include <deque>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quelvox {

// Keeps the number of transcription requests started in any 60-second span at or below `rpm`,
// across all files of a run. One limiter is created per run and shared by every worker; it is
// safe for concurrent use, and its lock is never held while a caller waits.
class RateLimiter {
 public:
  // `rpm` requests per 60 seconds; 0 or less means no limit. `clock` gives the time and the
  // waits (tests pass a FakeClock) and must outlive the limiter.
  explicit RateLimiter(int rpm, Clock& clock = RealClock());

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Returns once a request may start (and counts it as started), or fails with the context's
  // error (Cancelled payload) when `ctx` ends first; a failed wait admits nothing. When several
  // callers wait, each re-checks after the oldest admission leaves the span, so one wins and the
  // others wait again.
  Status Wait(const Context& ctx);

  int rpm() const { return rpm_; }

 private:
  static constexpr std::chrono::seconds kSpan{60};

  const int rpm_;
  Clock& clock_;
  std::mutex mu_;
  // Admission instants of the last 60 seconds, oldest first; older ones are dropped lazily.
  std::deque<std::chrono::system_clock::time_point> window_;  // guarded by mu_
};

}  // namespace quelvox
