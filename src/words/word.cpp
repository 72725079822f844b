/*
 * Converts words to and from their JSON form and stamps an effect on a list of them. Writing
 * leaves out optional members without a value; reading leaves the field of an absent or null
 * member as a fresh Word has it. Lists go through the single-word functions, so a member added to
 * one direction needs its counterpart in the other.
 */
#include "words/word.h"

#include <fmt/format.h>

namespace quelvox {

void AttachEffect(std::vector<Word>& words, Effect effect) {
  // Replaces the action of every word in the list, including one set earlier.
  for (auto& w : words) w.action = EffectName(effect);
}

Json WordToJson(const Word& w) {
  Json j;
  j["word"] = w.word;
  j["start"] = w.start;
  // An end of exactly 0 counts as not known and is left out, while start and confidence are
  // written even when 0.
  if (w.end != 0) j["end"] = w.end;
  j["confidence"] = w.confidence;
  if (!w.action.empty()) j["action"] = w.action;
  if (!w.ai_reason.empty()) j["aiReason"] = w.ai_reason;
  if (w.needs_review) j["needsReview"] = true;
  if (!w.review_reason.empty()) j["reviewReason"] = w.review_reason;
  return j;
}

Json WordsToJson(const std::vector<Word>& words) {
  Json arr = Json::array();
  for (const auto& w : words) arr.push_back(WordToJson(w));
  return arr;
}

namespace {

Status ReadString(const nlohmann::json& obj, const char* key, std::string& out) {
  const auto* v = FindMember(obj, key);
  // Absent and null are treated alike: `out` keeps its value and the read succeeds.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Fail(fmt::format("field {:?} must be a string", key));
  out = v->get<std::string>();
  return {};
}

Status ReadNumber(const nlohmann::json& obj, const char* key, double& out) {
  const auto* v = FindMember(obj, key);
  if (!v || v->is_null()) return {};
  // Whole numbers pass as well as fractions, but a number written as text, such as "1.5", is
  // refused.
  if (!v->is_number()) return Fail(fmt::format("field {:?} must be a number", key));
  out = v->get<double>();
  return {};
}

}  // namespace

Result<Word> WordFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("word must be a JSON object");
  Word w;
  Status s;
  // Each read is tested at once, so the first bad member in this order ends the work and names the
  // error.
  if (!(s = ReadString(j, "word", w.word))) return Fail(s.error());
  if (!(s = ReadNumber(j, "start", w.start))) return Fail(s.error());
  if (!(s = ReadNumber(j, "end", w.end))) return Fail(s.error());
  if (!(s = ReadNumber(j, "confidence", w.confidence))) return Fail(s.error());
  if (!(s = ReadString(j, "action", w.action))) return Fail(s.error());
  if (!(s = ReadString(j, "aiReason", w.ai_reason))) return Fail(s.error());
  if (!(s = ReadString(j, "reviewReason", w.review_reason))) return Fail(s.error());
  if (const auto* v = FindMember(j, "needsReview"); v && !v->is_null()) {
    // Only true and false are accepted; 0 or 1 fails.
    if (!v->is_boolean()) return Fail("field \"needsReview\" must be a boolean");
    w.needs_review = v->get<bool>();
  }
  return w;
}

Result<std::vector<Word>> WordsFromJson(const nlohmann::json& j) {
  if (!j.is_array()) return Fail("words must be a JSON array");
  std::vector<Word> words;
  words.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    auto w = WordFromJson(j[i]);
    // One bad word fails the whole list, and the words read so far are dropped. The position
    // counts from 0: a text in "start" of the second word gives "word 1: field "start" must be a
    // number".
    if (!w) return Fail(Wrap(w.error(), fmt::format("word {}", i)));
    words.push_back(std::move(*w));
  }
  return words;
}

}  // namespace quelvox
