/*
 * Finds how long a song may be and refuses one that is longer. The limit comes from the
 * environment, then from a memo keyed by base URL and key, then from one request to the backend,
 * with a default when that yields nothing usable. The length check takes the limit as a plain
 * number and does no I/O, so a caller resolves first and checks afterwards. The memo is the only
 * mutable state and is guarded by a mutex.
 */
#include "transcribe/song_limit.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/env.h"
#include "base/json.h"
#include "base/strings.h"

namespace quelvox {

namespace {

constexpr int kMaxValidMinutes = 1440;
constexpr int64_t kLimitsBodyCap = 16384;
constexpr std::chrono::seconds kLimitsTimeout{8};

// The limit memo, shared by every file of a run.
std::mutex memo_mu;
// Both uses hold `memo_mu` while they touch the returned reference; a new one has to do the same.
std::map<std::pair<std::string, std::string>, int>& Memo() {
  static std::map<std::pair<std::string, std::string>, int> memo;
  return memo;
}

// QUELVOX_MAX_SONG_MINUTES when it is a whole number from 1 to 1440.
std::optional<int> LimitFromEnv() {
  auto raw = LookupEnv("QUELVOX_MAX_SONG_MINUTES");
  if (!raw) return std::nullopt;
  std::string_view s = TrimSpace(*raw);
  // std::from_chars takes no leading plus sign, so one is removed here: "+12" gives 12, while
  // "++12" still fails.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end test refuses trailing text, so "8.5" or "8 min" counts as unset instead of being read
  // as 8; a number too large for int fails through `ec`.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v < 1 || v > kMaxValidMinutes) return std::nullopt;
  return v;
}

// "maxSongMinutes" of a limits answer, 0 when missing or unusable.
int LimitFromBody(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed || !parsed->is_object()) return 0;
  const nlohmann::json* v = FindMember(*parsed, "maxSongMinutes");
  if (v == nullptr || !v->is_number()) return 0;
  double minutes = v->get<double>();
  // Tested before the cast, which keeps the conversion in range: 12.9 gives 12, while 0.5 and
  // 1440.5 both give 0.
  if (!(minutes >= 1 && minutes <= kMaxValidMinutes)) return 0;
  return static_cast<int>(minutes);
}

}  // namespace

int fetchMaxSongMinutes(const Context& ctx, std::string_view base_url, std::string_view api_key) {
  HttpRequest req;
  req.method = "GET";
  req.url = BackendURL(base_url, "/api/protected/limits");
  SetBackendKey(req.headers, api_key);
  req.max_body_bytes = kLimitsBodyCap;
  // A longer answer is cut instead of failing the request; an object cut before its closing brace
  // then fails to parse and gives 0.
  req.truncate_at_cap = true;
  auto res = BackendHttpClient(kLimitsTimeout).Do(ctx, req);
  if (!res || res->status != 200) return 0;
  return LimitFromBody(res->body);
}

int ResolveMaxSongMinutes(const Context& ctx, std::string_view base_url, std::string_view api_key) {
  // Read on each call and not stored in the memo, so the environment wins even over a limit
  // fetched earlier.
  if (auto env = LimitFromEnv()) return *env;
  auto key = std::make_pair(std::string(base_url), std::string(api_key));
  {
    std::lock_guard<std::mutex> lock(memo_mu);
    if (auto it = Memo().find(key); it != Memo().end()) return it->second;
  }
  // Fetched without the lock, so that a slow backend holds up no other file.
  int limit = fetchMaxSongMinutes(ctx, base_url, api_key);
  // The default is stored like a fetched limit, so a failing backend is not asked again for each
  // file with the same URL and key.
  if (limit <= 0) limit = kDefaultMaxSongMinutes;
  // Once the context has ended, a failed fetch may only mean that it was cut short; storing the
  // default would pass it on to later callers.
  if (ctx.Done()) return limit;
  std::lock_guard<std::mutex> lock(memo_mu);
  Memo()[key] = limit;
  return limit;
}

Status CheckSongLength(int limit_minutes, double duration_seconds) {
  if (duration_seconds <= 0 || limit_minutes <= 0) return {};
  // Five seconds of tolerance: with a limit of 8 minutes, 485 s passes and 485.5 s is refused.
  if (duration_seconds <= limit_minutes * 60.0 + 5) return {};
  return Fail(quelvoxBackendError(422, "SONG_TOO_LONG", "SONG_TOO_LONG",
                                  SongTooLongMessage(limit_minutes, duration_seconds))
                  .ToError());
}

std::string SongTooLongMessage(int limit_minutes, double duration_seconds) {
  return fmt::format(
      "Too long: {} is over your plan's {}-minute song limit. DJ mixes and podcasts are a planned feature.",
      formatSongDuration(duration_seconds), limit_minutes);
}

std::string formatSongDuration(double seconds) {
  // Clamped so that the conversion stays defined for any input.
  double rounded = std::clamp(seconds + 0.5, 0.0, 1e15);
  // A NaN passes through the clamp, because its comparisons are all false, and converting it to an
  // integer would be undefined.
  if (std::isnan(rounded)) rounded = 0;
  auto s = static_cast<int64_t>(rounded);
  // 3725.2 s is truncated from 3725.7 to 3725, which gives h = 1, m = 2, r = 5 and "1:02:05"; 59.5
  // s becomes 60 and "1:00".
  int64_t h = s / 3600, m = (s % 3600) / 60, r = s % 60;
  if (h == 0) return fmt::format("{}:{:02}", m, r);
  return fmt::format("{}:{:02}:{:02}", h, m, r);
}

bool isSongLimitResponse(const Response& answer) {
  // The error is built only to be tested and is then dropped.
  return IsSongLimitRefusal(parseQuelvoxErrorBody("request", answer.status, answer.body).ToError());
}

}  // namespace quelvox
