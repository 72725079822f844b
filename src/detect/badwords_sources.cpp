#include "detect/badwords_sources.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "detect/badwords_cache.h"
#include "detect/badwords_fetch.h"
#include "detect/badwords_hooks.h"
#include "detect/builtin_badwords.h"
#include "detect/text.h"

namespace quelvox {

namespace {

std::optional<badWordsCache> freshCache() {
  auto cache = loadBadWordsCache();
  if (cache && isFresh(*cache, std::chrono::system_clock::now())) return cache;
  return std::nullopt;
}

// The public listing; a non-empty result is saved to the cache. The error when it gives nothing.
Result<std::vector<std::string>> fetchPublicAndSave() {
  auto words = CurrentBadWordsHooks().fetch_public();
  if (words && words->empty()) return Fail("PB returned 0 words");
  if (words) (void)saveBadWordsCache(*words);
  return words;
}

// The last resort after `err` (the public fetch's error): the built-in list with `refresh`, else a
// stale cache, else the built-in list, each announced by its warning.
std::vector<std::string> fallBack(bool refresh, const Error& err, std::string_view refresh_what,
                                  std::string_view what) {
  if (refresh) {
    fmt::print(stderr, "WARNING: --refresh-badwords: {} failed ({}); using embedded JSON (may be stale)\n",
               refresh_what, err.message());
    return BuiltinBadWords();
  }
  if (auto stale = loadBadWordsCache()) {
    fmt::print(stderr, "WARNING: {} failed ({}); using stale cache from {}\n", what, err.message(),
               cacheTimeText(*stale));
    return std::move(stale->words);
  }
  fmt::print(stderr, "WARNING: {} failed ({}) and no cache available; using embedded JSON (may be stale)\n",
             what, err.message());
  return BuiltinBadWords();
}

}  // namespace

std::vector<std::string> BuiltinBadWords() {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (std::string_view w : BuiltinBadWordEntries()) appendNormalised(w, seen, out);
  return out;
}

Result<std::vector<std::string>> LoadBadWords(bool refresh) {
  if (!refresh) {
    if (auto cache = freshCache()) return std::move(cache->words);
  }
  auto words = fetchPublicAndSave();
  if (words) return words;
  return fallBack(refresh, words.error(), "PocketBase fetch", "PocketBase fetch");
}

Result<std::vector<std::string>> LoadBadWordsAuthenticated(bool refresh, const std::string& base_url,
                                                           const std::string& api_key) {
  if (!refresh) {
    if (auto cache = freshCache()) return std::move(cache->words);
  }
  if (TrimSpace(api_key).empty()) return LoadBadWords(refresh);
  if (auto words = FetchBadWordsAuthenticated(base_url, api_key); words && !words->empty()) {
    (void)saveBadWordsCache(*words);
    return words;
  }
  auto words = fetchPublicAndSave();
  if (words) return words;
  return fallBack(refresh, words.error(), "authenticated + PB fetch", "authenticated fetch");
}

Result<ProfanityDetector> NewProfanityDetectorWithRefreshAndAuth(bool refresh, const std::string& base_url,
                                                                 const std::string& api_key) {
  auto words = LoadBadWordsAuthenticated(refresh, base_url, api_key);
  if (!words) return Fail(words.error());
  ProfanityDetector detector;
  for (std::string& w : *words) detector.AddNormalisedBadWord(std::move(w));
  return detector;
}

}  // namespace quelvox
