/*
 * Turns a transcription result into JSON, without its upload fields and raw answer.
 */
#include "transcribe/word.h"

#include <fmt/format.h>

namespace quelvox {

Json TranscriptionResultToJson(const TranscriptionResult& r) {
  Json j;
  j["provider"] = r.provider;
  j["text"] = r.text;
  j["words"] = WordsToJson(r.words);
  return j;
}

}  // namespace quelvox
