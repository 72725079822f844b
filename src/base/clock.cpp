/*
 * Supplies the real Clock as one shared instance, created on first use, whose sleeps go through
 * the caller's context.
 */
#include "base/clock.h"

namespace quelvox {
namespace {

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override { return ctx.SleepFor(d); }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace quelvox
