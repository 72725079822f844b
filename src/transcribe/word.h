#pragma once

#include <any>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace quelvox {

// One recognised word. Times are seconds from the start of the input audio.
struct Word {
  std::string word;         // text as the provider gave it (punctuation and case kept)
  double start = 0;
  double end = 0;           // 0 when unknown
  double confidence = 0;    // 0..1; 0 or below means unknown (never skips detection)
  std::string action;       // "" keep, "mute" flagged, or an effect name after the pipeline's mapping
  std::string ai_reason;    // why the AI review flagged the word
  bool needs_review = false;
  std::string review_reason;

  bool operator==(const Word&) const = default;
};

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

// The result of one transcription, owned by the caller.
struct TranscriptionResult {
  std::string upload_id;    // backend provider only; not serialised
  std::string upload_hash;  // backend provider only; not serialised
  std::string provider;     // "openai", "elevenlabs", "assemblyai" or "quelvox"
  std::string text;
  std::vector<Word> words;
  std::any raw;             // the provider's decoded answer, for diagnostics; not serialised
};

// {"provider","text","words"}.
Json TranscriptionResultToJson(const TranscriptionResult& r);

// The decoded answer of a Whisper-style provider, kept in TranscriptionResult::raw.
struct WhisperResponse {
  std::string text;
  std::vector<Word> words;
};

}  // namespace quelvox
