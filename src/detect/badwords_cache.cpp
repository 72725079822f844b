/*
 * Converts the cached word list between its JSON file and a badWordsCache. Loading checks only the
 * shape of the file, while isFresh judges its age separately, so a caller can still fall back on a
 * list that has expired. The zone offset read from the file stays with the time, which lets
 * cacheTimeText show the moment as it was saved even if the machine's zone has changed since.
 */
#include "detect/badwords_cache.h"

#include <ctime>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"

namespace quelvox {

using std::chrono::system_clock;

std::string formatRFC3339NanoLocal(system_clock::time_point t) {
  // Floor, not truncation, keeps times before 1970 in the right second: -0.5 s becomes -1, where a
  // plain cast would give 0.
  time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm local{};
  localtime_r(&secs, &local);
  return FormatRFC3339Nano(t, static_cast<int>(local.tm_gmtoff));
}

std::optional<badWordsCache> parseRFC3339(const std::string& s) {
  badWordsCache c;
  auto t = ParseRFC3339(s, &c.zone_offset_seconds);
  if (!t) return std::nullopt;
  c.fetched_at = *t;
  return c;
}

std::string cacheTimeText(const badWordsCache& cache) {
  return FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(cache.fetched_at),
                           cache.zone_offset_seconds);
}

std::optional<badWordsCache> loadBadWordsCache(const BadWordsSources& sources) {
  auto path = sources.CachePath();
  if (!path) return std::nullopt;
  auto content = ReadUserFile(*path);
  if (!content) return std::nullopt;
  auto doc = ParseJSON(*content);
  if (!doc || !doc->is_object()) return std::nullopt;
  const nlohmann::json* at = FindMember(*doc, "fetched_at");
  const nlohmann::json* words = FindMember(*doc, "words");
  if (at == nullptr || !at->is_string() || words == nullptr || !words->is_array()) return std::nullopt;
  auto cache = parseRFC3339(at->get<std::string>());
  if (!cache) return std::nullopt;
  // One entry that is not a string rejects the whole file, so a partly read list is never
  // returned.
  for (const auto& w : *words) {
    if (!w.is_string()) return std::nullopt;
    cache->words.push_back(w.get<std::string>());
  }
  if (cache->words.empty()) return std::nullopt;
  return cache;
}

bool isFresh(const badWordsCache& cache, system_clock::time_point now) {
  // An age of exactly 300 s is still fresh; 300.5 s is not.
  return now - cache.fetched_at <= kBadWordsCacheTTL;
}

Status saveBadWordsCache(const std::vector<std::string>& words, const BadWordsSources& sources) {
  auto path = sources.CachePath();
  if (!path) return Fail("no cache path (HOME unavailable)");
  std::filesystem::path target(*path);
  // A bare file name has no parent, and MakeDirs is then skipped.
  if (target.has_parent_path()) {
    if (auto made = MakeDirs(target.parent_path().string(), 0755); !made) return made;
  }
  Json doc;
  doc["fetched_at"] = formatRFC3339NanoLocal(sources.TimeSource().Now());
  doc["words"] = words;
  return WriteFileAtomic(*path, EncodeJSON(doc), 0644);
}

}  // namespace quelvox
