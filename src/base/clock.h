#pragma once

#include <chrono>

#include "base/context.h"

namespace quelvox {

// The time source of everything that waits or stamps times, so that tests can replace it with a
// fake that advances instantly and records each sleep.
class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Waits `d` or until `ctx` ends; returns false when the context ended first.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// The process clock: system time and real, interruptible sleeps.
Clock& RealClock();

}  // namespace quelvox
