/*
 * Translates cache entries to and from their JSON form. Writing builds one object and leaves out
 * empty optional strings; reading starts from a default entry and fills in the members it finds,
 * so a left-out key comes back as the empty string it stood for. The read helpers treat an absent
 * or null member as success and a wrong type as failure. The first failure ends the read, and no
 * partly filled entry reaches the caller. A field added to one direction must be added to the
 * other, under the same key.
 */
#include "cache/cache_entry.h"

#include <fmt/format.h>

#include "base/gofmt.h"

namespace quelvox {

namespace {

// `out` is assigned only after the type check, so an absent, null or mistyped member leaves it as
// it was.
Status readString(const nlohmann::json& obj, const char* key, std::string& out) {
  const auto* v = FindMember(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Fail(fmt::format("field {} must be a string", Quote(key)));
  out = v->get<std::string>();
  return {};
}

// An error from the word list gets the field's name in front, since the cause alone would not tell
// "words" from "flagged".
Status readWords(const nlohmann::json& obj, const char* key, std::vector<Word>& out) {
  const auto* v = FindMember(obj, key);
  if (!v || v->is_null()) return {};
  auto words = WordsFromJson(*v);
  if (!words) return Fail(Wrap(words.error(), fmt::format("field {}", Quote(key))));
  out = std::move(*words);
  return {};
}

// Each member is tested for null before its type, because null stands for the default and would
// otherwise fail the type check.
Status readScalars(const nlohmann::json& j, CacheEntry& e) {
  if (const auto* v = FindMember(j, "cached_at"); v && !v->is_null()) {
    if (!v->is_string()) return Fail("field \"cached_at\" must be a string");
    auto t = ParseRFC3339(v->get<std::string>());
    if (!t) return Fail(t.error());
    e.cached_at = *t;
  }
  if (const auto* v = FindMember(j, "confidence_threshold"); v && !v->is_null()) {
    if (!v->is_number()) return Fail("field \"confidence_threshold\" must be a number");
    e.confidence_threshold = v->get<double>();
  }
  if (const auto* v = FindMember(j, "detection_done"); v && !v->is_null()) {
    if (!v->is_boolean()) return Fail("field \"detection_done\" must be a boolean");
    e.detection_done = v->get<bool>();
  }
  return {};
}

}  // namespace

Json CacheEntryToJson(const CacheEntry& e) {
  // An empty list is written as null, which readWords accepts and reads back as an empty list.
  auto words = [](const std::vector<Word>& list) { return list.empty() ? Json(nullptr) : WordsToJson(list); };
  auto optional = [](Json& j, const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  Json j;
  j["cached_at"] = FormatRFC3339Nano(e.cached_at);
  // Set without the `optional` helper, so the key is present even when the hash is empty.
  j["input_hash"] = e.input_hash;
  j["words"] = words(e.words);
  j["flagged"] = words(e.flagged);
  optional(j, "profanity_list", e.profanity);
  optional(j, "allowlist", e.allowlist);
  j["confidence_threshold"] = e.confidence_threshold;
  j["detection_done"] = e.detection_done;
  optional(j, "bad_words_hash", e.bad_words_hash);
  optional(j, "allowlist_hash", e.allowlist_hash);
  optional(j, "detection_mode", e.detection_mode);
  optional(j, "ai_config_hash", e.ai_config_hash);
  optional(j, "ai_status", e.ai_status);
  optional(j, "instrumental_upload_id", e.instrumental_upload_id);
  optional(j, "instrumental_upload_scope", e.instrumental_upload_scope);
  return j;
}

Result<CacheEntry> CacheEntryFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("cache entry must be a JSON object");
  CacheEntry e;
  // The pointers lead into `e`, so the loop below fills the entry directly. A new string field
  // needs a row here and a line in CacheEntryToJson; without the row, its stored value would be
  // ignored on reading.
  const std::pair<const char*, std::string*> strings[] = {
      {"input_hash", &e.input_hash},
      {"profanity_list", &e.profanity},
      {"allowlist", &e.allowlist},
      {"bad_words_hash", &e.bad_words_hash},
      {"allowlist_hash", &e.allowlist_hash},
      {"detection_mode", &e.detection_mode},
      {"ai_config_hash", &e.ai_config_hash},
      {"ai_status", &e.ai_status},
      {"instrumental_upload_id", &e.instrumental_upload_id},
      {"instrumental_upload_scope", &e.instrumental_upload_scope},
  };
  for (const auto& [key, out] : strings) {
    if (auto s = readString(j, key, *out); !s) return Fail(s.error());
  }
  if (auto s = readWords(j, "words", e.words); !s) return Fail(s.error());
  if (auto s = readWords(j, "flagged", e.flagged); !s) return Fail(s.error());
  if (auto s = readScalars(j, e); !s) return Fail(s.error());
  return e;
}

}  // namespace quelvox
