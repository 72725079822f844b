#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "detect/badwords_env.h"

namespace quelvox {

// The on-disk cache of the default bad-words list, ~/.quelvox/cache/badwords.json (the path comes
// from BadWordsSources::CachePath): {"fetched_at":"<RFC 3339 with fractional seconds and the local
// zone offset>","words":[...]}, written compactly.
struct badWordsCache {
  std::chrono::system_clock::time_point fetched_at;
  int zone_offset_seconds = 0;  // the offset east of UTC that fetched_at was saved with
  std::vector<std::string> words;
};

// How long a fetched list is used without asking the servers again.
inline constexpr std::chrono::seconds kBadWordsCacheTTL{300};

// The cache, or nullopt when it counts as absent: no cache path, a file that cannot be read or
// decoded, or an empty "words" list.
std::optional<badWordsCache> loadBadWordsCache(const BadWordsSources& sources = {});

// Whether the cache was fetched at most kBadWordsCacheTTL before `now` (a future time counts).
bool isFresh(const badWordsCache& cache, std::chrono::system_clock::time_point now);

// fetched_at to the second in the zone it was saved with: "2026-03-01T14:05:09+01:00", or with
// "Z" for UTC.
std::string cacheTimeText(const badWordsCache& cache);

// Saves `words` with fetched_at = the sources' clock's now: creates the cache directory with
// missing parents (0755 less the umask) and writes the file (0644) with WriteFileAtomic, synced
// and renamed over the target; a failure leaves no temporary file. Fails with
// "no cache path (HOME unavailable)" or the file-system error. Concurrent savers each use their
// own temporary file; the last rename wins.
Status saveBadWordsCache(const std::vector<std::string>& words, const BadWordsSources& sources = {});

// `t` as RFC 3339 with nanoseconds (trailing zeros and an empty fraction dropped) in the local
// zone: "2026-03-01T14:05:09.1234+01:00".
std::string formatRFC3339NanoLocal(std::chrono::system_clock::time_point t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" (ParseRFC3339 of base/gofmt.h), keeping
// the offset. nullopt for anything else.
std::optional<badWordsCache> parseRFC3339(const std::string& text);

}  // namespace quelvox
