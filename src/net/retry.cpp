/*
 * Repeats a request while the server answers busy, and classifies errors by the HTTP status in
 * their chain. Do calls Attempt, which builds and sends a fresh request; a busy answer then has to
 * pass the retry count, the stop callback and the delay limits before the next wait. When one of
 * these says no, the busy answer itself is returned as a success. The classifiers share
 * statusCodeOf and take no part in that loop.
 */
#include "net/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "base/logger.h"
#include "net/backend.h"

namespace quelvox {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr nanoseconds kDefaultMaxDelay = seconds(15);
constexpr nanoseconds kDefaultMaxTotal = seconds(120);
constexpr nanoseconds kFirstBackoff = seconds(1);

// This set differs from IsRetryable's: 500 is not repeated here, and 504 is repeated only with
// retry_gateway.
bool IsBusy(int status, bool retry_gateway) {
  if (status == 429) return true;
  return retry_gateway && (status == 502 || status == 503 || status == 504);
}

// The delay in whole seconds, rounded up, at least 1.
int64_t LoggedSeconds(nanoseconds d) {
  int64_t s = (d.count() + 999'999'999) / 1'000'000'000;
  return std::max<int64_t>(s, 1);
}

// One attempt: build, send, read. Errors are passed on unchanged, except a broken-off body.
Result<Response> Attempt(const Context& ctx, const HttpClient& client, const RequestBuilder& build) {
  auto req = build();
  if (!req) return Fail(req.error());
  auto res = client.Do(ctx, *req);
  if (!res) {
    const Error& err = res.error();
    // The read error becomes the cause, so its BodyReadError and any RequestTimeout stay findable
    // below the ReadError.
    if (err.has<BodyReadError>()) return Fail(Error::Typed(err.message(), ReadError(), err));
    return Fail(err);
  }
  return Response{res->status, std::move(res->headers), std::move(res->body)};
}

}  // namespace

int64_t ProcessRandom(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // The generator's state changes with each draw, so all threads take turns on this one lock.
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

Result<Response> Do(const Context& ctx, const HttpClient& client, const RequestBuilder& build,
                    const RetryOptions& opts) {
  Clock& clock = opts.seams.clock ? *opts.seams.clock : RealClock();
  auto log = opts.seams.log ? opts.seams.log : [](std::string_view line) { Diagnostic(line); };
  auto random = opts.seams.random ? opts.seams.random : ProcessRandom;
  const nanoseconds max_delay = opts.max_delay > nanoseconds::zero() ? opts.max_delay : kDefaultMaxDelay;
  const nanoseconds max_total = opts.max_total > nanoseconds::zero() ? opts.max_total : kDefaultMaxTotal;
  nanoseconds backoff = kFirstBackoff;
  nanoseconds waited{0};
  for (int attempt = 0;; ++attempt) {
    auto res = Attempt(ctx, client, build);
    if (!res || !IsBusy(res->status, opts.retry_gateway)) return res;
    // `attempt` counts from 0: with max_retries 3, attempts 0 to 2 may be repeated and the fourth
    // answer is returned even if busy.
    if (opts.max_retries > 0 && attempt >= opts.max_retries) return res;
    if (opts.stop && opts.stop(*res)) return res;

    nanoseconds retry_after = ParseRetryAfter(res->header.Get("Retry-After"), clock.Now());
    // Compares the server's uncapped wish; after the capping below, the excess could no longer be
    // seen.
    if (opts.fail_fast_on_long_retry_after && retry_after > max_delay) return res;
    nanoseconds base = retry_after > nanoseconds::zero() ? retry_after : backoff;
    // Adds less than a quarter of the base, so 8 s becomes 8 to just under 10 s. The max keeps the
    // argument at 1 or more, as the random source requires.
    nanoseconds jitter(random(std::max<int64_t>(1, base.count() / 4)));
    // Capping follows the jitter, so no wait exceeds max_delay or the budget left. With the
    // defaults, no Retry-After and zero jitter, the waits are 1, 2, 4, 8 and then seven times 15
    // s, exactly 120 s; the twelfth answer is returned as it is.
    nanoseconds delay = std::min(std::min(max_delay, base + jitter), max_total - waited);
    if (delay <= nanoseconds::zero()) return res;

    if (!opts.label.empty()) {
      log(fmt::format("[{}] server busy ({}), retrying in {}s", opts.label, res->status,
                      LoggedSeconds(delay)));
    }
    // The context is checked even after a full sleep, so one that ended meanwhile starts no
    // further attempt.
    if (!clock.Sleep(ctx, delay) || ctx.Done()) {
      return Fail(ctx.ErrOrCanceled());
    }
    waited += delay;
    // Doubles even when Retry-After set this wait, so a later answer without the header resumes
    // from a longer back-off.
    backoff = std::min(max_delay, 2 * backoff);
  }
}

std::optional<int> statusCodeOf(const Error& err) {
  if (const HTTPStatus* s = err.find<HTTPStatus>()) return s->status;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // An HTTPResponseError without an answer is passed over and the walk goes on to deeper causes.
    // A null payload simply casts to null.
    auto* r = dynamic_cast<const HTTPResponseError*>(e->payload());
    if (r != nullptr && r->response) return r->response->status;
  }
  return std::nullopt;
}

bool IsRetryable(const Error& err) {
  // Comes before the status check, so such a refusal is final even when it carries a status like
  // 503.
  if (IsSongLimitRefusal(err)) return false;
  auto status = statusCodeOf(err);
  return status && (*status == 429 || *status == 500 || *status == 502 || *status == 503);
}

bool IsAuthError(const Error& err) {
  auto status = statusCodeOf(err);
  // An error without a status, such as a failed connection, is not an authentication error.
  return status && (*status == 401 || *status == 403);
}

}  // namespace quelvox
