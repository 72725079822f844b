/*
 * Ends a tree of shared states by cancel or deadline and wakes whoever waits on them. A child
 * takes over its parent's deadline when created and registers with the parent; End() then marks a
 * state, wakes its sleepers, runs its callbacks and goes on to the children. Each state has its
 * own non-recursive mutex, so End() must be called with that mutex released.
 */
#include "base/context.h"

#include <algorithm>
#include <list>
#include <thread>

namespace quelvox {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // by Cancel() or a parent
  std::optional<Clock::time_point> deadline;
  // Strong upwards, weak downwards: a child keeps its ancestors alive, and no ownership cycle
  // forms.
  std::shared_ptr<State> parent;
  std::list<std::function<void()>*> callbacks;
  std::vector<std::weak_ptr<State>> children;

  // Ends this state and its children; runs callbacks outside the lock.
  void End() {
    std::vector<std::function<void()>> to_run;
    std::vector<std::shared_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      // The first call wins; later ones return here, so the registered callbacks run once.
      if (cancelled) return;
      cancelled = true;
      // Copied, because a token destroyed after the lock is released frees the function behind the
      // pointer.
      for (auto* cb : callbacks) to_run.push_back(*cb);
      for (auto& w : children) {
        if (auto k = w.lock()) kids.push_back(std::move(k));
      }
      children.clear();
    }
    cv.notify_all();
    for (auto& fn : to_run) fn();
    for (auto& k : kids) k->End();
  }

  bool Expired() {
    std::lock_guard<std::mutex> lock(mu);
    return !cancelled && deadline && Clock::now() >= *deadline;
  }
};

namespace {

// A deadline that passes fires the same path as a cancel, so that waiters and callbacks (an
// HTTP transfer in flight) wake up. One watcher thread per context with a deadline.
void WatchDeadline(const std::shared_ptr<Context::State>& s) {
  // A weak reference lets the state die with its last handle. The thread holds it strongly only
  // within one pass of the loop, and the 200 ms cap below bounds the wait in that pass.
  std::weak_ptr<Context::State> weak = s;
  auto deadline = *s->deadline;
  std::thread([weak, deadline] {
    for (;;) {
      auto st = weak.lock();
      if (!st) return;
      std::unique_lock<std::mutex> lock(st->mu);
      if (st->cancelled) return;
      if (Context::Clock::now() >= deadline) {
        lock.unlock();
        st->End();
        return;
      }
      // Wake at the deadline at the latest; holding the state while waiting is fine because a
      // context with a deadline is ended (by the deadline or a cancel) before it matters.
      st->cv.wait_until(lock, std::min(deadline, Context::Clock::now() + std::chrono::milliseconds(200)));
    }
  }).detach();
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  {
    // Checking the flag and registering under one lock means that an End() on the parent either
    // finds the child in the list or is seen here as already done.
    std::lock_guard<std::mutex> lock(state_->mu);
    child->deadline = state_->deadline;
    if (!state_->cancelled) {
      state_->children.push_back(child);
    } else {
      child->cancelled = true;
    }
  }
  if (child->deadline && !child->cancelled) WatchDeadline(child);
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    child->deadline = state_->deadline ? std::min(*state_->deadline, deadline) : deadline;
    if (!state_->cancelled) {
      state_->children.push_back(child);
    } else {
      child->cancelled = true;
    }
  }
  if (!child->cancelled) WatchDeadline(child);
  return Context(child);
}

void Context::Cancel() const { state_->End(); }

bool Context::Done() const {
  // Does not rely on the watcher thread: a deadline that has just passed is turned into End()
  // here, so callbacks may run on the caller's thread.
  if (state_->Expired()) state_->End();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cancelled;
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return Error::Typed("context deadline exceeded", Cancelled(true));
  }
  return Error::Typed("context canceled", Cancelled(false));
}

Error Context::ErrOrCanceled() const {
  return Err().value_or(Error::Typed("context canceled", Cancelled(false)));
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock<std::mutex> lock(state_->mu);
  // Loops because wait_until can wake early. With `d` of 10 s and a deadline 3 s away, `wake` is
  // the deadline, so the loop breaks after 3 s and the result is false.
  while (!state_->cancelled) {
    auto wake = until;
    if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
    if (Clock::now() >= wake) break;
    state_->cv.wait_until(lock, wake);
  }
  bool ended = state_->cancelled || (state_->deadline && Clock::now() >= *state_->deadline);
  return !ended;
}

std::shared_ptr<void> Context::OnDone(std::function<void()> fn) const {
  auto holder = std::make_shared<std::function<void()>>(std::move(fn));
  bool run_now = false;
  std::shared_ptr<State> s = state_;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->cancelled) {
      run_now = true;
    } else {
      s->callbacks.push_back(holder.get());
    }
  }
  if (run_now) {
    (*holder)();
    return holder;
  }
  auto* raw = holder.get();
  // The deleter frees nothing through the raw pointer; its captures keep the function and the
  // state alive until the token goes.
  return std::shared_ptr<void>(raw, [s, holder](void*) mutable {
    std::lock_guard<std::mutex> lock(s->mu);
    s->callbacks.remove(holder.get());
    holder.reset();
  });
}

}  // namespace quelvox
