/*
 * Turns the text of a user's word list into entries, read either line by line or as JSON. Both
 * readers work on content already in memory and share no state; LooksLikeJSONList is the test for
 * choosing between them. The plain reader hands out normalised entries one at a time, so those
 * before an error are already delivered. The JSON reader returns raw strings for the caller to
 * normalise, and an error in one element drops the whole list.
 */
#include "detect/word_list.h"

#include <fmt/format.h>

#include "base/json.h"
#include "detect/profanity_detector.h"
#include "detect/text.h"

namespace quelvox {
namespace {

// Null would come out as "number" here, so callers deal with null before asking for a name.
const char* kindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// Checks that member `key` of `obj`, when present and not null, has the type `want` accepts.
Status checkMember(const nlohmann::json& obj, std::string_view key, size_t index,
                   bool (nlohmann::json::*want)() const noexcept, std::string_view want_name) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null() || ((*v).*want)()) return {};
  return Fail(fmt::format("entry {}: field \"{}\" must be {}, not {}", index, key, want_name, kindName(*v)));
}

}  // namespace

Status ScanPlainList(std::string_view content, const std::function<void(std::string)>& add) {
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // The raw line is measured, before trimming and before the comment test, so spaces, a "\r" and
    // "#" lines count too: 65535 bytes pass, 65536 fail.
    if (line.size() >= kMaxListLineBytes) return Fail("line too long (65536 bytes or more)");
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    line = TrimUnicodeSpace(line);
    if (line.empty() || line.front() == '#') continue;
    // A line such as "?!" is not empty until cleanWord has stripped it, hence the second test.
    if (std::string entry = cleanWord(line); !entry.empty()) add(std::move(entry));
  }
  return {};
}

Result<std::vector<std::string>> ParseJSONWordList(std::string_view content) {
  auto doc = ParseJSON(content);
  if (!doc) return Fail(doc.error());
  std::vector<std::string> words;
  if (doc->is_null()) return words;
  if (!doc->is_array()) return Fail(fmt::format("cannot read a JSON {} as a word list", kindName(*doc)));
  for (size_t i = 0; i < doc->size(); ++i) {
    const nlohmann::json& item = (*doc)[i];
    if (item.is_null()) continue;
    if (!item.is_object()) return Fail(fmt::format("entry {}: must be an object, not {}", i, kindName(item)));
    Status s = checkMember(item, "word", i, &nlohmann::json::is_string, "a string");
    if (s) s = checkMember(item, "_id", i, &nlohmann::json::is_object, "an object");
    // A null "_id" passes the check above but has no members to look into, so the type is tested
    // again.
    if (const nlohmann::json* id = FindMember(item, "_id"); s && id && id->is_object()) {
      s = checkMember(*id, "$oid", i, &nlohmann::json::is_string, "a string");
    }
    if (!s) return Fail(s.error());
    if (const nlohmann::json* w = FindMember(item, "word"); w && w->is_string()) {
      words.push_back(w->get<std::string>());
    }
  }
  return words;
}

bool LooksLikeJSONList(std::string_view content) {
  std::string_view t = TrimUnicodeSpace(content);
  return !t.empty() && t.front() == '[';
}

}  // namespace quelvox
