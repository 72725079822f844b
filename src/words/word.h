#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "words/effect.h"

namespace quelvox {

// One transcript word, shared by every stage after transcription. Times are seconds from the
// start of the input audio.
struct Word {
  std::string word;  // text as the provider gave it (punctuation and case kept)
  double start = 0;
  double end = 0;         // 0 when unknown
  double confidence = 0;  // 0..1; 0 or below means unknown (never skips detection)
  // "" when the word is kept. Detection marks a flagged word with kFlaggedAction; the run then
  // attaches the effect that covers it (AttachEffect). A words file may give any text here.
  std::string action;
  std::string ai_reason;  // why the AI review flagged the word
  bool needs_review = false;
  std::string review_reason;

  bool flagged() const { return !action.empty(); }
  // The effect that covers the word (EffectOfAction of its action).
  Effect effect() const { return EffectOfAction(action); }

  bool operator==(const Word&) const = default;
};

// The action detection gives a flagged word before an effect is attached.
inline constexpr std::string_view kFlaggedAction = "mute";

// Marks `w` as flagged.
inline void MarkFlagged(Word& w) { w.action = kFlaggedAction; }

// Gives every word of `words` the action of `effect`.
void AttachEffect(std::vector<Word>& words, Effect effect);

// The JSON form shared by the cache, the done event and the transcript mode:
// {"word","start","end" (when not 0),"confidence","action" (when not empty),"aiReason" (when not
// empty),"needsReview" (when true),"reviewReason" (when not empty)}.
Json WordToJson(const Word& w);
Json WordsToJson(const std::vector<Word>& words);

// Reads a word leniently (unknown keys ignored, key case ignored when the exact key is missing;
// a missing "end" gives 0). Fails when `j` is not an object or a member has the wrong type.
Result<Word> WordFromJson(const nlohmann::json& j);
// Reads a JSON array of words; fails on a non-array or the first bad element ("word %d: ...").
Result<std::vector<Word>> WordsFromJson(const nlohmann::json& j);

}  // namespace quelvox
