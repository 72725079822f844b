#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "transcribe/upload.h"

namespace quelvox {

// A minimal client of the OpenAI audio API: just the transcription call that the Whisper provider
// makes. The API key is sent as a bearer token and never appears in an error message. The form
// goes out through PostAudioForm within the client's UploadLimits.

struct OpenAITranscriptionRequest {
  std::string file_path;  // streamed from disk as the form's "file"
  std::string model;
  std::string prompt;
  std::string response_format;
  std::string language;
  std::vector<std::string> timestamp_granularities;  // each sent as "timestamp_granularities[]"
  TransferProgress on_upload;                        // follows the sending of the form; may be empty
};

struct OpenAIWord {
  std::string word;
  double start = 0;
  double end = 0;
};

// The part of a "verbose_json" answer the provider uses.
struct OpenAITranscription {
  std::string text;
  std::vector<OpenAIWord> words;
};

class OpenAIClient {
 public:
  // `base_url` is the API root without a trailing "/", e.g. "https://api.openai.com/v1".
  // Whisper works for minutes on a long file before it answers; ten minutes cover an hour of audio.
  static constexpr UploadLimits kDefaultLimits{std::chrono::minutes(10)};

  OpenAIClient(std::string api_key, std::string base_url, UploadLimits limits = kDefaultLimits);

  // POSTs the multipart form to <base>/audio/transcriptions and decodes the answer. Fails with
  // the HTTP client's error (transport, cancellation, broken-off body, a server that does not
  // answer within the limits: RequestTimeout), with
  // "openai API error (HTTP <status>): <the answer's error message>" for a non-2xx answer (a
  // redirect to another origin is one), or with "error decoding transcription response: <why>"
  // for an answer that is not the expected JSON. Only the non-2xx error carries an HTTPStatus
  // payload (the answer's status), so IsAuthError and IsRetryable see it through any wrapping.
  Result<OpenAITranscription> CreateTranscription(const Context& ctx,
                                                  const OpenAITranscriptionRequest& req) const;

 private:
  std::string api_key_;
  std::string base_url_;
  UploadLimits limits_;
};

// Decodes a transcription answer: "text" (missing gives "") and "words" (missing or null gives
// none), each with "word", "start" and "end"; keys are matched leniently.
Result<OpenAITranscription> parseOpenAITranscription(std::string_view body);

}  // namespace quelvox
