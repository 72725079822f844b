#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "detect/badwords_env.h"
#include "detect/profanity_detector.h"

namespace quelvox {

// Where the default bad-words list comes from, in order: a fresh cache (at most five minutes
// old; skipped with `refresh`), the backend's protected list (with a key), the public records
// listing, then, with one warning (Diagnostic, base/logger.h), a stale cache (never with `refresh`) or
// the built-in list. A list fetched from a server is saved to the cache (failures to save are
// ignored). `sources` says where each of these is (the real places by default) and which clock
// tells the cache's age. None of these steps fails a run: the error results exist for the interface only and
// are never set.

// The source order with a backend key. A key that is empty or only white space takes LoadBadWords.
// The protected fetch's error is never shown; the warnings name the public fetch's error:
//   "WARNING: --refresh-badwords: authenticated + PB fetch failed (<err>); using embedded JSON (may be
//   stale)" "WARNING: authenticated fetch failed (<err>); using stale cache from <fetched_at>" "WARNING:
//   authenticated fetch failed (<err>) and no cache available; using embedded JSON (may be stale)"
Result<std::vector<std::string>> LoadBadWordsAuthenticated(bool refresh, const std::string& base_url,
                                                           const std::string& api_key,
                                                           const BadWordsSources& sources = {});

// The source order without the protected list; its warnings:
//   "WARNING: --refresh-badwords: PocketBase fetch failed (<err>); using embedded JSON (may be stale)"
//   "WARNING: PocketBase fetch failed (<err>); using stale cache from <fetched_at>"
//   "WARNING: PocketBase fetch failed (<err>) and no cache available; using embedded JSON (may be stale)"
Result<std::vector<std::string>> LoadBadWords(bool refresh, const BadWordsSources& sources = {});

// The list of a run that makes no network call (the offline provider): the cache, fresh or not,
// else the built-in list. A cache older than five minutes or the built-in list is named in one
// short line (Diagnostic): "note: offline run: using the word list cached on <fetched_at>" or
// "note: offline run: using the built-in word list". Never fails.
std::vector<std::string> LoadBadWordsOffline(const BadWordsSources& sources = {});

// The built-in list, normalised and without repeats.
std::vector<std::string> BuiltinBadWords();

// A detector (empty allowlist) on the list of LoadBadWordsAuthenticated, entries stored as they
// are. `refresh` is --refresh-badwords; `base_url` and `api_key` are the configured backend
// settings. Fails only when obtaining the list does, which it never does.
Result<ProfanityDetector> NewProfanityDetectorWithRefreshAndAuth(bool refresh, const std::string& base_url,
                                                                 const std::string& api_key,
                                                                 const BadWordsSources& sources = {});

// A detector (empty allowlist) on the list of LoadBadWordsOffline.
ProfanityDetector NewOfflineProfanityDetector(const BadWordsSources& sources = {});

}  // namespace quelvox
