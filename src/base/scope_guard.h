#pragma once

#include <utility>

namespace quelvox {

// Runs a callable when it goes out of scope, unless dismissed first: clean-up that every early
// return must do ("remove the temporary file unless it was renamed").
//
//   ScopeGuard remove_tmp([&] { ::unlink(tmp.c_str()); });
//   ...
//   remove_tmp.Dismiss();  // renamed: keep it
//
// The callable must not throw. Neither copyable nor movable, so it runs at most once.
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() {
    if (active_) f_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // Keeps the callable from running.
  void Dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace quelvox
