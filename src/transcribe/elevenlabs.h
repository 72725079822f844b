#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "transcribe/upload.h"
#include "transcribe/word.h"

namespace quelvox {

// The ElevenLabs speech-to-text provider (provider value "elevenlabs", the default).

// One entry of the answer's "chunks" or "words" list.
struct ElevenLabsEntry {
  std::string type;  // "word", "spacing", "audio_event", ... (compared ignoring case)
  std::string text;
  double start = 0;
  double end = 0;
  std::string speaker_id;  // read, not used
};

// The decoded answer; keys other than these are ignored.
struct ElevenLabsTranscriptResponse {
  std::string text;
  std::vector<ElevenLabsEntry> chunks;  // may be absent
  std::vector<ElevenLabsEntry> words;
};

// The error payload of an answer whose status is not 200. It is an HTTPStatus, so statusCodeOf,
// IsAuthError and IsRetryable find it anywhere in a wrapped chain.
struct elevenLabsError : HTTPStatus {
  elevenLabsError(int status_code, std::string error_code, std::string user_message,
                  std::string internal_reason)
      : HTTPStatus(status_code),
        error_code(std::move(error_code)),
        user_message(std::move(user_message)),
        internal_reason(std::move(internal_reason)) {}

  std::string error_code;       // this system's three-digit code, e.g. "002"
  std::string user_message;     // e.g. "Insufficient credits"
  std::string internal_reason;  // "status=<status> body=<the whole answer body>"

  int HTTPStatusCode() const { return status; }
  // "[<error_code>] <user_message>", e.g. "[002] Insufficient credits".
  std::string Text() const { return "[" + error_code + "] " + user_message; }
  // An Error with this payload whose message is Text().
  Error ToError() const { return Error::Typed(Text(), *this); }
};

// 402 -> "002" "Insufficient credits", 403 -> "003" "Content policy violation", 429 -> "009"
// "Service temporarily busy", any other -> "001" "Transcription service error"; the reason is
// "status=<status> body=<body>".
elevenLabsError mapElevenLabsError(int status, std::string_view body);

// Decodes an answer body. Fails on text that is not JSON, a top-level value that is not an
// object, or a listed member of the wrong type (null counts as absent).
Result<ElevenLabsTranscriptResponse> decodeElevenLabsResponse(std::string_view body);

// The Words of an answer: the entries of "chunks", then those of "words", each in order. A "word"
// entry (or one with empty type and non-empty text) gives its text, times and confidence 1; an
// "audio_event" gives "[<text>]" with NeedsReview and review reason "Audio Event"; other entries
// are skipped.
std::vector<Word> buildElevenLabsWords(const ElevenLabsTranscriptResponse& response);

inline constexpr UploadLimits kElevenLabsUploadLimits{std::chrono::seconds(300)};

// Transcribes `input_path` with model "scribe_v2" in `language` ("" means "en") by one multipart
// POST to <ElevenLabsBaseURL()>/v1/speech-to-text, sent with the header "xi-api-key". Unless
// `no_preprocess` is set, a small mono intermediate (FLAC with `use_flac`, else Opus) is sent and
// removed again on every way out. The file streams from disk through PostAudioForm: redirects are
// followed only to the same origin, any other comes back as an error status. The exchange is
// bounded by `limits` (kElevenLabsUploadLimits: 300 seconds in all, a stall of 60 s) and ends when
// `ctx` does; it is not retried. Fails with:
//   "elevenlabs API key not set. Run 'quelvox setup' or export ELEVENLABS_API_KEY=..." (first)
//   "error preprocessing: <why>. Check that ffmpeg is installed and the input file is a supported
//    audio format."
//   "error opening file: <why>. Check that the file exists and is readable."
//   "error getting file info: <why>"
//   "error copying file content: <why>" (the file could not be read while it was sent)
//   "error making request: <why>. Check your network connection and try again." (transport
//    failure, time limit or stall: RequestTimeout, cancellation: the Cancelled payload stays in
//    the chain)
//   "error reading response: <why>. Check your network connection and try again."
//   an elevenLabsError for any status but 200, after the diagnostic
//   "[transcription] provider=elevenlabs level=error code=<code> reason=<reason>"
//   "error parsing response: <why>. The provider returned unexpected data; try again or switch
//    providers."
// The API key never appears in an error or a log line. The result has Provider "elevenlabs", the
// answer's text, the built words and, in `raw`, a WhisperResponse with the same text and words.
Result<TranscriptionResult> TranscribeAudioWithElevenLabs(
    const Context& ctx, const std::string& input_path, const std::string& api_key,
    const std::string& language, bool no_preprocess, bool use_flac,
    const UploadLimits& limits = kElevenLabsUploadLimits,
    const std::function<void(double)>& upload_fraction = {});

}  // namespace quelvox
