/*
 * Holds one process-wide set of hooks, which starts as the defaults and is then replaced as a
 * whole.
 */
#include "detect/badwords_hooks.h"

#include <filesystem>

#include "base/env.h"
#include "detect/badwords_fetch.h"
#include "net/backend.h"
#include "net/base_url.h"

namespace quelvox {

namespace {

// The static is built on the first call, so no start-up order matters; later swaps take no lock.
BadWordsHooks& hooks() {
  static BadWordsHooks h = DefaultBadWordsHooks();
  return h;
}

}  // namespace

BadWordsHooks DefaultBadWordsHooks() {
  BadWordsHooks h;
  h.records_url = [] {
    std::string base = GetEnv("QUELVOX_WORDS_BASE_URL");
    return BackendURL(base.empty() ? kDefaultBackendBaseURL : base,
                      "/api/collections/words/records?perPage=500");
  };
  h.cache_path = []() -> std::optional<std::string> {
    auto home = HomeDir();
    if (!home) return std::nullopt;
    return (std::filesystem::path(*home) / ".quelvox" / "cache" / "badwords.json").string();
  };
  h.fetch_public = [] { return fetchBadWordsFromPB(); };
  return h;
}

const BadWordsHooks& CurrentBadWordsHooks() { return hooks(); }

// Calling an empty std::function throws, so gaps are filled before the set is installed.
BadWordsHooks SetBadWordsHooks(BadWordsHooks next) {
  BadWordsHooks defaults = DefaultBadWordsHooks();
  if (!next.records_url) next.records_url = defaults.records_url;
  if (!next.cache_path) next.cache_path = defaults.cache_path;
  if (!next.fetch_public) next.fetch_public = defaults.fetch_public;
  // The old set is moved out before the assignment overwrites it; passing it back later restores
  // it.
  BadWordsHooks previous = std::move(hooks());
  hooks() = std::move(next);
  return previous;
}

}  // namespace quelvox
