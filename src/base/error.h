#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace quelvox {

// A typed detail attached to an error (exit code, HTTP status, cancellation, ...). Classifiers
// find it anywhere in an error's cause chain with Error::find<T>().
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

// An error value: a readable message, an optional typed payload and the error it wraps.
// The message is complete on its own (a wrapping error's message already contains its cause's
// text, as in "reading stdin: permission denied"); the chain is kept for classification only.
// Copies are cheap: payload and cause are shared and immutable.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An error carrying `payload` of type P (derived from ErrorPayload).
  template <class P>
  static Error Typed(std::string message, P payload) {
    Error e(std::move(message));
    e.payload_ = std::make_shared<const P>(std::move(payload));
    return e;
  }
  template <class P>
  static Error Typed(std::string message, P payload, Error cause) {
    Error e(std::move(message), std::move(cause));
    e.payload_ = std::make_shared<const P>(std::move(payload));
    return e;
  }

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr at the end of the chain.
  const Error* cause() const { return cause_.get(); }
  const ErrorPayload* payload() const { return payload_.get(); }

  // The first payload of type T in this error or its causes, or nullptr.
  template <class T>
  const T* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* p = dynamic_cast<const T*>(e->payload_.get())) return p;
    }
    return nullptr;
  }
  // The first error in this chain whose payload is a T, or nullptr.
  template <class T>
  const Error* findError() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (dynamic_cast<const T*>(e->payload_.get())) return e;
    }
    return nullptr;
  }
  template <class T>
  bool has() const {
    return find<T>() != nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const ErrorPayload> payload_;
  std::shared_ptr<const Error> cause_;
};

// "<context>: <cause message>", keeping `cause` reachable (the "%w" of a quoted message).
inline Error Wrap(Error cause, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), std::move(cause));
}

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

// The typed errors that the run's classifiers look for.

// The process exit code an error ends the run with; every error without one ends with 1.
struct ExitCode : ErrorPayload {
  explicit ExitCode(int c) : code(c) {}
  int code;
};
inline Error ExitError(int code, std::string message) {
  return Error::Typed(std::move(message), ExitCode(code));
}

// The HTTP status an error stems from (the "HTTPStatusCode" of an error).
struct HTTPStatus : ErrorPayload {
  explicit HTTPStatus(int s) : status(s) {}
  int status;
};

// The run's context was cancelled or its deadline passed.
struct Cancelled : ErrorPayload {
  explicit Cancelled(bool deadline) : deadline_exceeded(deadline) {}
  bool deadline_exceeded;
};

}  // namespace quelvox
