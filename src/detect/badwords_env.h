#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"

namespace quelvox {

// Where the sourcing of the default bad-words list fetches, keeps its cache and reads the time.
// Every step takes one of these; an unset member is the real thing, so `BadWordsSources{}` is the
// production setting, and tests point single members at a fake server, a temporary file or a
// fake clock.
struct BadWordsSources {
  // The public records listing without its page number; "&page=<n>" is appended to it.
  // Unset: $QUELVOX_WORDS_BASE_URL (the backend's default base URL when unset or empty, never the
  // configured one) + "/api/collections/words/records?perPage=500".
  std::function<std::string()> records_url;
  // The cache file, or nullopt when there is none. Unset: <home>/.quelvox/cache/badwords.json,
  // none when the home directory is unknown.
  std::function<std::optional<std::string>()> cache_path;
  // Tells the cache's age, stamps a saved cache and runs the fetches' retry waits. Null:
  // RealClock(). Must outlive every call it is passed to.
  Clock* clock = nullptr;

  // The values in force, unset members replaced by the real ones.
  std::string RecordsURL() const;
  std::optional<std::string> CachePath() const;
  Clock& TimeSource() const;
};

}  // namespace quelvox
