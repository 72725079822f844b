#include "cache/cache_entry.h"

#include <fmt/format.h>

#include "base/gofmt.h"

namespace quelvox {

namespace chr = std::chrono;

std::string FormatRFC3339Nano(chr::system_clock::time_point t) {
  auto ns = chr::time_point_cast<chr::nanoseconds>(t);
  auto day = chr::floor<chr::days>(ns);
  chr::year_month_day ymd(day);
  chr::hh_mm_ss<chr::nanoseconds> tod(ns - day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (long long frac = tod.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

namespace {

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

std::optional<chr::system_clock::time_point> parseRFC3339(std::string_view s) {
  size_t p = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, p, 4, y) || !expect(s, p, '-') || !digits(s, p, 2, mo) || !expect(s, p, '-') ||
      !digits(s, p, 2, d) || !expect(s, p, 'T') || !digits(s, p, 2, h) || !expect(s, p, ':') ||
      !digits(s, p, 2, mi) || !expect(s, p, ':') || !digits(s, p, 2, sec)) {
    return std::nullopt;
  }
  chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(mo)),
                          chr::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  chr::nanoseconds frac{0};
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t first = p;
    long long scale = 100'000'000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      frac += chr::nanoseconds((s[p] - '0') * scale);
      scale /= 10;
      ++p;
    }
    if (p == first) return std::nullopt;
  }
  chr::minutes offset{0};
  // "Z" means UTC; otherwise a numeric offset follows.
  if (!expect(s, p, 'Z')) {
    if (p >= s.size() || (s[p] != '+' && s[p] != '-')) return std::nullopt;
    int sign = s[p++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(s, p, 2, oh) || !expect(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = chr::minutes(sign * (oh * 60 + om));
  }
  if (p != s.size()) return std::nullopt;
  auto t = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(sec) + frac - offset;
  return chr::time_point_cast<chr::system_clock::duration>(t);
}

Status readString(const nlohmann::json& obj, const char* key, std::string& out) {
  const auto* v = FindMember(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Fail(fmt::format("field {} must be a string", Quote(key)));
  out = v->get<std::string>();
  return {};
}

Status readWords(const nlohmann::json& obj, const char* key, std::vector<Word>& out) {
  const auto* v = FindMember(obj, key);
  if (!v || v->is_null()) return {};
  auto words = WordsFromJson(*v);
  if (!words) return Fail(Wrap(words.error(), fmt::format("field {}", Quote(key))));
  out = std::move(*words);
  return {};
}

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

Result<chr::system_clock::time_point> ParseRFC3339(std::string_view text) {
  auto t = parseRFC3339(text);
  if (!t) return Fail(fmt::format("cannot parse {} as RFC 3339 time", Quote(text)));
  return *t;
}

Json CacheEntryToJson(const CacheEntry& e) {
  auto words = [](const std::vector<Word>& list) { return list.empty() ? Json(nullptr) : WordsToJson(list); };
  auto optional = [](Json& j, const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  Json j;
  j["cached_at"] = FormatRFC3339Nano(e.cached_at);
  j["input_hash"] = e.input_hash;
  j["words"] = words(e.words);
  j["flagged"] = words(e.flagged);
  optional(j, "profanity_list", e.profanity);
  optional(j, "allowlist", e.allowlist);
  j["confidence_threshold"] = e.confidence_threshold;
  j["detection_done"] = e.detection_done;
  optional(j, "bad_words_hash", e.bad_words_hash);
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
  const std::pair<const char*, std::string*> strings[] = {
      {"input_hash", &e.input_hash},
      {"profanity_list", &e.profanity},
      {"allowlist", &e.allowlist},
      {"bad_words_hash", &e.bad_words_hash},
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
