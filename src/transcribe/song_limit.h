#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/backend.h"  // IsSongLimitRefusal, hasBackendCode
#include "net/retry.h"

namespace quelvox {

// The plan's song-length limit of the backend provider, in whole minutes (valid: 1 to 1440).

// The limit when none can be obtained.
inline constexpr int kDefaultMaxSongMinutes = 8;

// The limit for (`base_url`, `api_key`), always >= 1: "QUELVOX_MAX_SONG_MINUTES" when it holds a
// whole number from 1 to 1440 (white space trimmed; anything else is ignored); else the process-wide
// memo; else fetchMaxSongMinutes, where a failure gives kDefaultMaxSongMinutes. The result is kept in
// the memo (failures too) unless `ctx` has ended by then. Never fails. Safe for concurrent use; two
// callers may fetch at once, and the later store wins.
int ResolveMaxSongMinutes(const Context& ctx, std::string_view base_url, std::string_view api_key);

// GETs <base_url without trailing "/">/api/protected/limits with the key, not retried, not following
// redirects, limited to 8 seconds and to `ctx`. Reads "maxSongMinutes" from the first 16384 bytes of
// a 200 answer and returns it without its fraction when it lies in 1..1440; anything else (request
// failure, other status, undecodable body, value out of range) gives 0.
int fetchMaxSongMinutes(const Context& ctx, std::string_view base_url, std::string_view api_key);

// Allowed (no error) when `duration_seconds` <= 0, `limit_minutes` <= 0 or the duration is at most
// limit * 60 + 5 seconds. Otherwise an error carrying quelvoxBackendError{422, "SONG_TOO_LONG",
// "SONG_TOO_LONG", SongTooLongMessage(...)}.
Status CheckSongLength(int limit_minutes, double duration_seconds);

// "Too long: 10:05 is over your plan's 8-minute song limit. DJ mixes and podcasts are a planned
// feature."
std::string SongTooLongMessage(int limit_minutes, double duration_seconds);

// Seconds rounded to whole seconds (half up) as "m:ss", or "h:mm:ss" from one hour on.
std::string formatSongDuration(double seconds);

// The Stop test of the backend's retried calls: whether the answer's error body is a song-length
// refusal, which no retry can change.
bool isSongLimitResponse(const Response& answer);

}  // namespace quelvox
