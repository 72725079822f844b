#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quelvox {

// The replaceable seams of the default bad-words list sourcing. Replace them only while nothing
// reads them (tests set them up front and restore them afterwards).
struct BadWordsHooks {
  // The public records listing without its page number; "&page=<n>" is appended to it.
  std::function<std::string()> records_url;
  // The cache file, or nullopt when there is none (the home directory is unknown).
  std::function<std::optional<std::string>()> cache_path;
  // The whole public listing (fetchBadWordsFromPB).
  std::function<Result<std::vector<std::string>>()> fetch_public;
};

// records_url: $QUELVOX_WORDS_BASE_URL (the backend's default base URL when unset or empty, never
// the configured one) + "/api/collections/words/records?perPage=500"; cache_path:
// <home>/.quelvox/cache/badwords.json; fetch_public: fetchBadWordsFromPB.
BadWordsHooks DefaultBadWordsHooks();
// The hooks in force.
const BadWordsHooks& CurrentBadWordsHooks();
// Installs `hooks` (an empty member takes its default) and returns the hooks in force before.
BadWordsHooks SetBadWordsHooks(BadWordsHooks hooks);

}  // namespace quelvox
