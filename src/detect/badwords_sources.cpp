/*
 * Chooses the default bad-words list and builds detectors from it. Online loading tries a fresh
 * cache, then the servers, and hands over to fallBack when they give nothing; offline loading
 * reads only the cache and the built-in list. The cache file is the state shared between runs: a
 * successful fetch rewrites it, and later loads read it back.
 */
#include "detect/badwords_sources.h"

#include <fmt/format.h>

#include <optional>

#include "base/logger.h"
#include "detect/badwords_cache.h"
#include "detect/badwords_fetch.h"
#include "detect/builtin_badwords.h"
#include "detect/text.h"

namespace quelvox {

namespace {

// An expired cache and an absent one both give nullopt here, so a caller willing to use an old
// list has to call loadBadWordsCache itself afterwards.
std::optional<badWordsCache> freshCache(const BadWordsSources& sources) {
  auto cache = loadBadWordsCache(sources);
  if (cache && isFresh(*cache, sources.TimeSource().Now())) return cache;
  return std::nullopt;
}

// The public listing; a non-empty result is saved to the cache. The error when it gives nothing.
Result<std::vector<std::string>> fetchPublicAndSave(const BadWordsSources& sources) {
  auto words = fetchBadWordsFromPB(sources);
  if (words && words->empty()) return Fail("PB returned 0 words");
  // The save result is dropped because the fetched words are usable even when the disk is not; the
  // next run then merely fetches again.
  if (words) (void)saveBadWordsCache(*words, sources);
  return words;
}

// The last resort after `err` (the public fetch's error): the built-in list with `refresh`, else a
// stale cache, else the built-in list, each announced by its warning.
std::vector<std::string> fallBack(bool refresh, const Error& err, std::string_view refresh_what,
                                  std::string_view what, const BadWordsSources& sources) {
  // A refresh asks for a list that does not come from the cache, so the cache is passed over here
  // even if it is still fresh.
  if (refresh) {
    Diagnostic(fmt::format("WARNING: --refresh-badwords: {} failed ({}); using embedded JSON (may be stale)",
                           refresh_what, err.message()));
    return BuiltinBadWords();
  }
  // The age is not checked again: without refresh, the callers have already tried freshCache
  // before fetching.
  if (auto stale = loadBadWordsCache(sources)) {
    Diagnostic(fmt::format("WARNING: {} failed ({}); using stale cache from {}", what, err.message(),
                           cacheTimeText(*stale)));
    return std::move(stale->words);
  }
  Diagnostic(fmt::format("WARNING: {} failed ({}) and no cache available; using embedded JSON (may be stale)",
                         what, err.message()));
  return BuiltinBadWords();
}

}  // namespace

std::vector<std::string> BuiltinBadWords() {
  // Entries pass through the same normalising step as fetched words, so they can go to
  // AddNormalisedBadWord unchanged.
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (std::string_view w : BuiltinBadWordEntries()) appendNormalised(w, seen, out);
  return out;
}

Result<std::vector<std::string>> LoadBadWords(bool refresh, const BadWordsSources& sources) {
  if (!refresh) {
    if (auto cache = freshCache(sources)) return std::move(cache->words);
  }
  auto words = fetchPublicAndSave(sources);
  if (words) return words;
  return fallBack(refresh, words.error(), "PocketBase fetch", "PocketBase fetch", sources);
}

std::vector<std::string> LoadBadWordsOffline(const BadWordsSources& sources) {
  if (auto cache = freshCache(sources)) return std::move(cache->words);
  // Reached when the cache is expired or absent; this second read tells the two apart, and only
  // the expired one gets the note with its date.
  if (auto stale = loadBadWordsCache(sources)) {
    Diagnostic(fmt::format("note: offline run: using the word list cached on {}", cacheTimeText(*stale)));
    return std::move(stale->words);
  }
  Diagnostic("note: offline run: using the built-in word list");
  return BuiltinBadWords();
}

Result<std::vector<std::string>> LoadBadWordsAuthenticated(bool refresh, const std::string& base_url,
                                                           const std::string& api_key,
                                                           const BadWordsSources& sources) {
  if (!refresh) {
    if (auto cache = freshCache(sources)) return std::move(cache->words);
  }
  // The key is trimmed only for this test; the fetch below sends it as given.
  if (TrimUnicodeSpace(api_key).empty()) return LoadBadWords(refresh, sources);
  // This result lives only inside the if, so a failed protected fetch loses its error here and
  // control goes on to the public listing.
  if (auto words = FetchBadWordsAuthenticated(base_url, api_key, sources); words && !words->empty()) {
    (void)saveBadWordsCache(*words, sources);
    return words;
  }
  auto words = fetchPublicAndSave(sources);
  if (words) return words;
  return fallBack(refresh, words.error(), "authenticated + PB fetch", "authenticated fetch", sources);
}

Result<ProfanityDetector> NewProfanityDetectorWithRefreshAndAuth(bool refresh, const std::string& base_url,
                                                                 const std::string& api_key,
                                                                 const BadWordsSources& sources) {
  auto words = LoadBadWordsAuthenticated(refresh, base_url, api_key, sources);
  if (!words) return Fail(words.error());
  ProfanityDetector detector;
  // Each entry may also raise the detector's longest phrase length, which limits the phrase scan
  // in Detect: a three-word entry makes it try windows of two and three words.
  for (std::string& w : *words) detector.AddNormalisedBadWord(std::move(w));
  return detector;
}

ProfanityDetector NewOfflineProfanityDetector(const BadWordsSources& sources) {
  ProfanityDetector detector;
  // The temporary list lives until the loop ends, so its strings can be moved out.
  for (std::string& w : LoadBadWordsOffline(sources)) detector.AddNormalisedBadWord(std::move(w));
  return detector;
}

}  // namespace quelvox
