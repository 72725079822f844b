#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace quelvox {

// A cancellation context in the manner of Go's context.Context: a shared handle that ends when it
// is cancelled, when its deadline passes, or when its parent ends. Every network call and every
// wait takes one and returns as soon as it ends. Thread-safe; copies share the same state.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // A child that also ends when cancel() is called on it.
  Context WithCancel() const;
  // A child that also ends at `deadline` (or its parent's earlier deadline).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  // Ends this context and all its children. Safe to call more than once.
  void Cancel() const;

  // Whether the context has ended (cancelled, parent ended, or deadline passed).
  bool Done() const;
  // Why it ended: an error with a Cancelled payload ("context canceled" or
  // "context deadline exceeded"), or nullopt while it is live.
  std::optional<Error> Err() const;
  // Err(), or "context canceled" while the context is still live: for a caller whose work was cut
  // short by the context and that must return its error.
  Error ErrOrCanceled() const;
  // The earliest deadline of this context and its parents, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks for `d` or until the context ends; returns false when it ended first.
  bool SleepFor(Clock::duration d) const;

  // Runs `fn` once when the context ends (at once if it already has). Returns a token that keeps
  // the registration; destroying the token unregisters it.
  std::shared_ptr<void> OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quelvox
