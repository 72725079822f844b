#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "words/word.h"

namespace quelvox {

// The cached transcript and last detection of one input file, with the settings they were made
// under. Stored as indented JSON in CachePath(input).
struct CacheEntry {
  std::chrono::system_clock::time_point cached_at;  // set by SaveCache; never an expiry
  std::string input_hash;                           // FileHash of the input; set by SaveCache
  std::vector<Word> words;                          // the transcript
  std::vector<Word> flagged;                        // the words flagged by the last detection
  std::string profanity;                            // profanity-list path in force
  std::string allowlist;                            // allowlist path in force
  double confidence_threshold = 0;
  bool detection_done = false;  // `flagged` holds a completed detection
  std::string bad_words_hash;   // DetectorBadWordsHash of the detector in force
  std::string allowlist_hash;   // DetectorAllowlistHash of the detector in force
  std::string detection_mode;   // "database" or "ai"
  std::string ai_config_hash;   // AIConfigHash of the AI settings, in mode "ai"
  std::string ai_status;        // outcome of the AI review ("completed", "fallback", ...)
  std::string instrumental_upload_id;
  std::string instrumental_upload_scope;
  std::string input_path;  // never stored; set by LoadCacheWithHash, required by SaveCache

  bool operator==(const CacheEntry&) const = default;
};

// {"cached_at","input_hash","words","flagged","profanity_list","allowlist","confidence_threshold",
// "detection_done","bad_words_hash","allowlist_hash","detection_mode","ai_config_hash","ai_status",
// "instrumental_upload_id","instrumental_upload_scope"}: "cached_at" as RFC 3339 in UTC with up to
// nine fractional digits, empty word lists as null, the optional strings from "profanity_list" on
// left out when empty. input_path is never written.
Json CacheEntryToJson(const CacheEntry& entry);

// Reads an entry leniently (unknown keys ignored, key case ignored when the exact key is missing,
// null members left at their zero value). Fails when `j` is not an object, a member has the wrong
// type, or "cached_at" is not RFC 3339 text (see ParseRFC3339 in base/gofmt.h).
Result<CacheEntry> CacheEntryFromJson(const nlohmann::json& j);

}  // namespace quelvox
