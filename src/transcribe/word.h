#pragma once

#include <any>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "words/word.h"

namespace quelvox {

// The result of one transcription, owned by the caller.
struct TranscriptionResult {
  std::string upload_id;    // backend provider only; not serialised
  std::string upload_hash;  // backend provider only; not serialised
  std::string provider;     // "openai", "elevenlabs", "assemblyai", "quelvox" or "local"
  std::string text;
  std::vector<Word> words;
  std::any raw;  // the provider's decoded answer, for diagnostics; not serialised
};

// {"provider","text","words"}.
Json TranscriptionResultToJson(const TranscriptionResult& r);

// The decoded answer of a Whisper-style provider, kept in TranscriptionResult::raw.
struct WhisperResponse {
  std::string text;
  std::vector<Word> words;
};

}  // namespace quelvox
