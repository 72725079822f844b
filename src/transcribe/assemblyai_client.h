#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/retry.h"

namespace quelvox {

// A small client of the AssemblyAI service on our HTTP layer: upload the audio, create a
// transcript with word timestamps, poll it until the service finishes it.

// One word of a transcript as the service gives it; every member may be absent.
struct AssemblyAIWord {
  std::optional<std::string> text;
  std::optional<double> start_ms;  // milliseconds
  std::optional<double> end_ms;
  std::optional<double> confidence;
};

struct AssemblyAITranscript {
  std::string id;
  std::string status;               // "queued", "processing", "completed" or "error"
  std::optional<std::string> text;  // absent until completed
  std::vector<AssemblyAIWord> words;
  std::string error;  // the service's reason for status "error"
};

// What a transcript is created with.
struct AssemblyAIParams {
  std::string speech_model = "universal";
  std::string language_code;  // "" sends none: the service's default
};

// Reads a transcript answer leniently (unknown keys ignored, null counts as absent). Fails on text
// that is not a JSON object or a member of the wrong type.
Result<AssemblyAITranscript> decodeAssemblyAITranscript(std::string_view body);

class AssemblyAIClient {
 public:
  struct Options {
    std::string base_url;  // "" means AssemblyAIBaseURL() (the "ASSEMBLYAI_BASE_URL" setting)
    // The longest a transcript may take once created; then the wait fails.
    std::chrono::nanoseconds job_limit = std::chrono::hours(1);
    RetrySeams seams;            // the clock of the polling waits and the retry helper's seams (tests)
    TransferProgress on_upload;  // follows the sending of the audio; may be empty
  };

  explicit AssemblyAIClient(std::string api_key) : AssemblyAIClient(std::move(api_key), Options{}) {}
  AssemblyAIClient(std::string api_key, Options options);

  // Uploads `audio` (POST /v2/upload), creates a transcript of it with word timestamps (POST
  // /v2/transcript with "audio_url", "speech_model" and, when set, "language_code") and polls it
  // (GET /v2/transcript/<id>, after 1, 2, 4, 5, 5 ... s) until its status is "completed". Every
  // request carries the key in "Authorization", follows redirects only to the same origin, is
  // limited to 300 s and retries busy answers through the retry helper (label "assemblyai"). `ctx`
  // ends every request and wait. Fails, the key never appearing in a message, with:
  //   "<op>: <transport error>" (op is "upload", "create transcript" or "get transcript"), "<op>
  //    cancelled" (RequestCancelled) when `ctx` ends a request or the wait before its retry, or
  //    the context's error when it ends a wait between polls
  //   "<op>: HTTP <status>: <the answer's "error" text, else its body>" (no HTTP-status payload:
  //    the service's statuses are not classified)
  //   "<op>: <decoding error>" for an answer that is not what the service sends
  //   "transcript <id> failed: <the service's error>" for a transcript that ended with status
  //    "error" (its empty word list would otherwise pass for a song without words)
  //   "transcript <id> did not complete within <limit>"
  // Every text the service supplies (its error texts, a decoder's quote of an answer, the
  // transcript id) passes RedactSecret with the key before it enters an error.
  Result<AssemblyAITranscript> Transcribe(const Context& ctx, const std::string& audio,
                                          const AssemblyAIParams& params) const;

 private:
  std::string api_key_;
  Options options_;
};

}  // namespace quelvox
