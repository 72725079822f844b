#include "net/rate_limiter.h"

namespace quelvox {

RateLimiter::RateLimiter(int rpm, Clock& clock) : rpm_(rpm), clock_(clock) {}

Status RateLimiter::Wait(const Context& ctx) {
  if (rpm_ <= 0) return {};
  for (;;) {
    std::chrono::nanoseconds wait;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto now = clock_.Now();
      while (!window_.empty() && window_.front() < now - kSpan) window_.pop_front();
      if (window_.size() < static_cast<size_t>(rpm_)) {
        window_.push_back(now);
        return {};
      }
      wait = window_.front() + kSpan - now;
    }
    // The oldest admission leaves the span only strictly after 60 s, so a wait that ends exactly
    // on the boundary takes one more nanosecond rather than spinning on an unchanged clock.
    if (wait <= std::chrono::nanoseconds::zero()) wait = std::chrono::nanoseconds(1);
    if (!clock_.Sleep(ctx, wait) || ctx.Done()) {
      return Fail(ctx.ErrOrCanceled());
    }
  }
}

}  // namespace quelvox
