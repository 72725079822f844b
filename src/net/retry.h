#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace quelvox {

// The retried HTTP call shared by the backend, the word list and the AI review: it sends a
// request, reads the whole answer, and repeats the request while the server says it is busy,
// with capped exponential back-off, jitter and the server's Retry-After hint.

// The answer of the final attempt. The body has been read whole; nothing stays open.
struct Response {
  int status = 0;
  HttpHeaders header;
  std::string body;
};

// Where Do waits, reports and draws its jitter. Unset members are the real ones; tests pass a
// FakeClock, collect the lines and fix the jitter.
struct RetrySeams {
  // Runs the waits between attempts and is the "now" of an HTTP-date Retry-After. Null means
  // RealClock(). Must outlive the call.
  Clock* clock = nullptr;
  // Receives each "[<label>] server busy ..." line, without its line feed. Empty means Diagnostic
  // (base/logger.h).
  std::function<void(std::string_view line)> log;
  // A uniformly random whole number in [0, n), n >= 1. Empty means the process-wide pseudo-random
  // source (safe for concurrent use).
  std::function<int64_t(int64_t n)> random;
};

// The process-wide pseudo-random source of RetrySeams::random: a uniformly random whole number in
// [0, n), n >= 1. Safe for concurrent use.
int64_t ProcessRandom(int64_t n);

// The settings of one retried call. Zero values select the defaults.
struct RetryOptions {
  // Tag of the "[<label>] server busy ..." line; empty writes no line.
  std::string label;
  // Also retry 502, 503 and 504; otherwise only 429 is retried.
  bool retry_gateway = false;
  // The most retries after the first attempt; 0 means no count limit (the time budget still applies).
  int max_retries = 0;
  // The longest single wait and the cap of the back-off; 0 means 15 s.
  std::chrono::nanoseconds max_delay{0};
  // The most time spent waiting, summed over all waits; 0 means 120 s.
  std::chrono::nanoseconds max_total{0};
  // Give up at once when Retry-After asks for more than max_delay (otherwise wait, capped).
  bool fail_fast_on_long_retry_after = false;
  // When set and true for a retryable answer, that answer is returned without retrying.
  std::function<bool(const Response&)> stop;
  RetrySeams seams;
};

// Builds a fresh request for every attempt, so that a body can be sent again.
using RequestBuilder = std::function<Result<HttpRequest>()>;

// Payload of the error Do returns when the answer's body could not be read completely. The error's
// message is the read error's message and its cause is the read error itself, so callers can tell a
// broken-off answer from a failed request.
struct ReadError : ErrorPayload {};

// Sends the request of `build` with `client` (one HttpClient::Do per attempt) and retries busy
// answers (429; with retry_gateway also 502, 503, 504) as described by `opts`. A busy status on the
// last attempt, or after the time budget is spent, is not an error: the caller gets that Response
// and must look at its status. Exactly one of answer or error is returned. Errors are never
// wrapped here:
//  - the builder's error, unchanged;
//  - the client's transport error, unchanged (never retried);
//  - an error with a ReadError payload when the body broke off;
//  - the context's error (Cancelled payload) when it ends during a wait.
Result<Response> Do(const Context& ctx, const HttpClient& client, const RequestBuilder& build,
                    const RetryOptions& opts);

// The wait a Retry-After header value asks for: a whole number of seconds (capped at 86400; zero or
// negative gives 0), or one of the three HTTP-date forms (IMF-fixdate, RFC 850, asctime) giving the
// time from `now` until that instant (0 when it has passed). Anything else, or empty, gives 0.
std::chrono::nanoseconds ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);
// As above, measured from the current system time.
std::chrono::nanoseconds ParseRetryAfter(std::string_view value);

// Error classes for the batch runner.

// Payload of an error that keeps the HTTP answer it came from; statusCodeOf uses the answer's
// status when the answer is present.
struct HTTPResponseError : ErrorPayload {
  explicit HTTPResponseError(std::optional<Response> r = std::nullopt) : response(std::move(r)) {}
  std::optional<Response> response;
};

// The HTTP status an error stems from: the first HTTPStatus payload in the chain (this includes
// quelvoxBackendError), failing that the status of the first HTTPResponseError with an answer.
// nullopt when there is neither.
std::optional<int> statusCodeOf(const Error& err);

// A transient failure worth trying again later: the status is 429, 500, 502 or 503 (not 504), and
// the error is not a song-length refusal.
bool IsRetryable(const Error& err);

// The status is 401 or 403.
bool IsAuthError(const Error& err);

}  // namespace quelvox
