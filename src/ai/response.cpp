/*
 * Turns the model's text answer into checked word ranges. ParseResponse strips a code fence,
 * decodes the JSON, reads it into RawRange values whose indexes may be absent, checks those
 * against the word count and merges what overlaps. Decoding and shape errors are wrapped as
 * invalid JSON, while the errors of validate pass through unchanged. merge comes last because it
 * relies on every range having ordered bounds.
 */
#include "ai/response.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/json.h"
#include "detect/text.h"

namespace quelvox {
namespace {

// The answer without a surrounding fenced block (``` or ```json).
std::string_view unfence(std::string_view text) {
  text = TrimUnicodeSpace(text);
  constexpr std::string_view kFence = "```";
  // An opening fence without a closing one leaves the text as it is, and the JSON parser then
  // rejects it.
  if (!text.starts_with(kFence) || !text.ends_with(kFence)) return text;
  text.remove_suffix(kFence.size());
  text = TrimUnicodeSpace(text);
  // The longer marker is tested first; otherwise "json" would stay in front of the object.
  if (text.starts_with("```json")) {
    text.remove_prefix(7);
  } else if (text.starts_with(kFence)) {
    text.remove_prefix(kFence.size());
  }
  return TrimUnicodeSpace(text);
}

// A range as the model wrote it; an index may be missing.
struct RawRange {
  std::optional<int64_t> start;
  std::optional<int64_t> end;
  std::string reason;
};

// Reads an optional integer member; a null member counts as missing.
Status readIndex(const nlohmann::json& obj, const char* key, std::optional<int64_t>& out) {
  const auto* v = FindMember(obj, key);
  if (!v || v->is_null()) return {};
  // Checked before the signed read below, which would turn a larger unsigned value into a negative
  // index.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Fail(fmt::format("{} is out of range", key));
  }
  if (!v->is_number_integer()) return Fail(fmt::format("{} must be an integer", key));
  out = v->get<int64_t>();
  return {};
}

Result<RawRange> readRange(const nlohmann::json& j) {
  RawRange r;
  // A null element becomes a range without indexes, so validate rejects it as an invalid word
  // range, not as bad JSON.
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail("range must be an object");
  std::optional<int64_t> start_camel, end_camel;
  // All four spellings are read, so a badly typed "startIndex" fails the answer even beside a good
  // "start_index".
  for (auto [key, out] : {std::pair{"start_index", &r.start}, std::pair{"startIndex", &start_camel},
                          std::pair{"end_index", &r.end}, std::pair{"endIndex", &end_camel}}) {
    if (auto st = readIndex(j, key, *out); !st) return Fail(st.error());
  }
  // Each bound falls back separately, so "start_index" may be paired with "endIndex".
  if (!r.start) r.start = start_camel;
  if (!r.end) r.end = end_camel;
  if (const auto* v = FindMember(j, "reason"); v && !v->is_null()) {
    if (!v->is_string()) return Fail("reason must be a string");
    r.reason = v->get<std::string>();
  }
  return r;
}

// The ranges of the decoded answer, or nullopt when "ranges" is missing or null.
Result<std::optional<std::vector<RawRange>>> readRanges(const nlohmann::json& doc) {
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) return Fail(Error("answer must be a JSON object"));
  const auto* ranges = FindMember(doc, "ranges");
  if (!ranges || ranges->is_null()) return std::nullopt;
  if (!ranges->is_array()) return Fail(Error("ranges must be an array"));
  std::vector<RawRange> out;
  for (size_t i = 0; i < ranges->size(); ++i) {
    auto r = readRange((*ranges)[i]);
    if (!r) return Fail(Wrap(r.error(), fmt::format("ranges[{}]", i)));
    out.push_back(std::move(*r));
  }
  return out;
}

Result<std::vector<FlaggedRange>> validate(const std::vector<RawRange>& raw, int word_count) {
  std::vector<FlaggedRange> out;
  for (const auto& r : raw) {
    // Presence is tested before the values are read. What passes satisfies 0 <= start <= end <
    // word_count, so the narrowing to int below cannot overflow; a word count of 0 rejects every
    // range.
    if (!r.start || !r.end || *r.start < 0 || *r.end < *r.start || *r.end >= word_count) {
      return Fail("AI response contained an invalid word range");
    }
    std::string_view reason = TrimUnicodeSpace(r.reason);
    if (reason.empty()) return Fail("AI response contained a range without a reason");
    out.push_back({static_cast<int>(*r.start), static_cast<int>(*r.end), std::string(reason)});
  }
  return out;
}

// Sorted ranges with overlapping ones joined; touching ones stay apart.
std::vector<FlaggedRange> merge(std::vector<FlaggedRange> ranges) {
  // Stable, so identical ranges keep the answer's order and their reasons join in that order.
  std::stable_sort(ranges.begin(), ranges.end(), [](const FlaggedRange& a, const FlaggedRange& b) {
    return a.start_index != b.start_index ? a.start_index < b.start_index : a.end_index < b.end_index;
  });
  std::vector<FlaggedRange> merged;
  for (auto& r : ranges) {
    // Bounds are inclusive: 2-4 and 4-6 share word 4 and become 2-6, while 2-4 and 5-6 stay
    // separate.
    if (merged.empty() || r.start_index > merged.back().end_index) {
      merged.push_back(std::move(r));
      continue;
    }
    FlaggedRange& last = merged.back();
    // A nested range must not shorten the earlier one: 1-8 followed by 3-4 stays 1-8.
    last.end_index = std::max(last.end_index, r.end_index);
    if (last.reason.find(r.reason) == std::string::npos) last.reason += "; " + r.reason;
  }
  return merged;
}

}  // namespace

Result<AnalysisResult> ParseResponse(std::string_view content, int word_count) {
  auto doc = ParseJSON(unfence(content));
  if (!doc) return Fail(Wrap(doc.error(), "AI response was not valid JSON"));
  auto raw = readRanges(*doc);
  if (!raw) return Fail(Wrap(raw.error(), "AI response was not valid JSON"));
  // Tests the inner optional, not the array's size: an empty "ranges" array passes and gives a
  // successful result with no ranges.
  if (!*raw) return Fail("AI response did not contain ranges");
  auto ranges = validate(**raw, word_count);
  if (!ranges) return Fail(ranges.error());
  return AnalysisResult{true, merge(std::move(*ranges))};
}

}  // namespace quelvox
