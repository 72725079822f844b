#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "cache/cache_entry.h"

namespace quelvox {

// The per-file transcription cache under ~/.quelvox/cached_files. Entries are keyed by the input's
// base name; the stored content hash tells which input an entry belongs to.

// The home directory joined with ".quelvox/cached_files"; the relative ".quelvox/cached_files"
// when the home directory cannot be found.
std::string CacheDir();

// CacheDir() joined with the last path element of `input` and ".quelvox.json"
// ("/music/song.mp3" -> ".../song.mp3.quelvox.json"). An element too long for a file name with
// that ending keeps its first 200 bytes (whole UTF-8 characters), "-" and 16 digits of its SHA-256.
std::string CachePath(const std::string& input);

// The entry cached for `input`, or nullopt when there is none that fits. Never fails loudly: an
// unreadable or undecodable file, an entry of another input with the same base name (content hash
// differs), another profanity-list or allowlist path, or another threshold (compared exactly) all
// give nullopt. When `bad_words_hash` is not empty and differs from the entry's (or the entry has
// none), or `allowlist_hash` differs from the entry's (an edited allowlist), the entry is returned
// with its detection voided: detection_done false, flagged and ai_status empty. The transcript is
// kept: only detection runs again. The returned entry's input_path is `input`.
std::optional<CacheEntry> LoadCacheWithHash(const std::string& input, const std::string& profanity,
                                            const std::string& allowlist, const std::string& bad_words_hash,
                                            double threshold, const std::string& allowlist_hash = "");

// Stores `entry` as the entry of entry.input_path, replacing any earlier one, with input_hash set
// to the input's FileHash and cached_at to `clock`'s current time. The file is written through a
// unique temporary file and renamed into place, so concurrent saves of one cache file leave one
// whole entry. Fails with "SaveCache: entry.InputPath is not set", "failed to create cache
// directory: <cause>", "failed to hash input: <cause>" or "failed to write cache file: <cause>".
Status SaveCache(CacheEntry entry, Clock& clock = RealClock());

}  // namespace quelvox
