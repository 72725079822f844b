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

// The longest a word without an end is taken to last, in seconds.
inline constexpr double kGuessedWordSpan = 1.0;
// How far before its start a word may end and still be read as a rounding slip, in seconds.
inline constexpr double kSwappedTimesTolerance = 0.1;

// `words` as a provider gave them, with times the render can use: afterwards every word starts
// at 0 or later and ends after it starts. Words keep their order.
//  - A word without an end (end 0, not finite, or equal to its start) ends where the next word
//    in time starts, at most kGuessedWordSpan after its own start. It is marked for review: its
//    window is an estimate.
//  - A word that ends before its start by at most kSwappedTimesTolerance has its times swapped.
//  - A start before 0 is taken as 0.
//  - A word that ends before its start by more, ends at or before 0, or whose start is not
//    finite, is dropped with a "warning: " line through the diagnostics channel: its times do
//    not say where it is.
// A verbose line counts the words repaired.
std::vector<Word> RepairWordTimes(std::vector<Word> words);

}  // namespace quelvox
