/*
 * Stores one JSON file per input base name and decides whether a stored entry still fits the
 * current run. Saving hashes the input and writes that digest with the entry; loading finds the
 * file by name, then hashes the input again and compares. After that the settings decide: a
 * different list path or threshold rejects the entry, while changed list contents only void its
 * detection. State lives on disk alone, so saving and loading must derive the same path through
 * CachePath.
 */
#include "cache/cache.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "cache/fingerprint.h"

namespace quelvox {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// A missing file, broken JSON and a wrongly typed field all end as nullopt, so the caller sees a
// plain cache miss.
std::optional<CacheEntry> readEntry(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  auto doc = ParseJSON(*text);
  if (!doc) return std::nullopt;
  auto entry = CacheEntryFromJson(*doc);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

}  // namespace

std::string CacheDir() {
  auto home = HomeDir();
  fs::path base = home ? fs::path(*home) : fs::path();
  return (base / ".quelvox" / "cached_files").string();
}

std::string CachePath(const std::string& input) {
  fs::path p(input);
  // "dir/" names the folder itself, as a last path element does.
  std::string name = p.has_filename() ? p.filename().string() : p.parent_path().filename().string();
  // A name too long for the file system keeps its start and gets its digest, so it is cached too.
  constexpr size_t kLongestName = 255 - std::string_view(".quelvox.json").size();
  // The limit is 255 - 13 = 242 bytes. A longer name becomes at most 200 + 1 + 16 bytes, 230 with
  // the ending. The digest covers the full name, so names sharing their first 200 bytes still get
  // different files.
  if (name.size() > kLongestName)
    name = std::string(UTF8Prefix(name, 200)) + "-" + Sha256Hex(name).substr(0, 16);
  return (fs::path(CacheDir()) / (name + ".quelvox.json")).string();
}

std::optional<CacheEntry> LoadCacheWithHash(const std::string& input, const std::string& profanity,
                                            const std::string& allowlist, const std::string& bad_words_hash,
                                            double threshold, const std::string& allowlist_hash) {
  auto entry = readEntry(CachePath(input));
  if (!entry) return std::nullopt;
  // Hashing reads the whole input, so it waits until an entry has been found.
  auto hash = FileHash(input);
  if (!hash || *hash != entry->input_hash) return std::nullopt;
  if (entry->profanity != profanity || entry->allowlist != allowlist) return std::nullopt;
  if (entry->confidence_threshold != threshold) return std::nullopt;
  // An empty bad_words_hash skips this comparison, but allowlist_hash is compared even when empty:
  // an entry made with an allowlist loses its detection when the run has none.
  bool lists_changed = !bad_words_hash.empty() && entry->bad_words_hash != bad_words_hash;
  if (lists_changed || entry->allowlist_hash != allowlist_hash) {
    entry->detection_done = false;
    entry->flagged.clear();
    entry->ai_status.clear();
  }
  entry->input_path = input;
  return entry;
}

Status SaveCache(CacheEntry entry, Clock& clock) {
  if (entry.input_path.empty()) return Fail("SaveCache: entry.InputPath is not set");
  if (auto st = MakeDirs(CacheDir(), kDirMode); !st)
    return Fail(Wrap(st.error(), "failed to create cache directory"));
  auto hash = FileHash(entry.input_path);
  if (!hash) return Fail(Wrap(hash.error(), "failed to hash input"));
  // Both fields are overwritten here, so values the caller left in them don't matter.
  entry.input_hash = std::move(*hash);
  entry.cached_at = clock.Now();
  std::string text = EncodeJSONIndent(CacheEntryToJson(entry));
  if (auto st = WriteFileAtomic(CachePath(entry.input_path), text, kFileMode); !st) {
    return Fail(Wrap(st.error(), "failed to write cache file"));
  }
  return {};
}

}  // namespace quelvox
