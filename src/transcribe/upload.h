#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "transcribe/word.h"

namespace quelvox {

// The largest answer a transcription service may send (its words, as JSON).
inline constexpr int64_t kMaxAnswerBytes = 64 << 20;

// The way both speech-to-text providers (OpenAI and ElevenLabs) get the audio to their service:
// the prepared file, and the one multipart POST that carries it.

// Marks a provider's refusal that only money mends (used up quota or credits), so that it is
// classed as billing whatever its HTTP status. It is the error's HTTPStatus too.
struct BillingRefusal : HTTPStatus {
  explicit BillingRefusal(int status) : HTTPStatus(status) {}
};

// "<what>: <cause's message>. <advice>", wrapping `cause`: a provider's error with the sentence
// that tells the user what to do.
Error WithAdvice(std::string_view what, const Error& cause, std::string_view advice);

// The error of step `what` whose request the context ended: "<what> cancelled", or "<what>:
// context deadline exceeded" when a deadline ended it. Not a network failure, so it carries no
// advice. `cause` holds the Cancelled payload and stays the cause, so the cancellation is found.
Error RequestCancelled(std::string_view what, const Error& cause);

// The file a provider sends: its path and size in bytes.
struct PreparedAudio {
  std::string path;
  int64_t size = 0;
};

using SendAudio = std::function<Result<TranscriptionResult>(const PreparedAudio& audio)>;

// Prepares `input` with PrepareTranscriptionFile (preprocessing unless `no_preprocess`; FLAC with
// `use_flac`, else Opus), checks that the prepared file can be opened and returns what `send`
// returns for it. The prepared intermediate is removed when this returns, whatever the outcome
// (the user's input is never removed); a failed removal is ignored. Fails before calling `send`
// with:
//   "error preprocessing: <why>. Check that ffmpeg is installed and the input file is a supported
//    audio format." (a cancelled preparation keeps its Cancelled payload)
//   "error opening file: open <path>: <why>. Check that the file exists and is readable."
//   "error getting file info: stat <path>: <why>"
Result<TranscriptionResult> WithPreparedAudio(const Context& ctx, const std::string& input,
                                              bool no_preprocess, bool use_flac, const SendAudio& send);

// The time limits of one upload exchange (see HttpClient::Options).
struct UploadLimits {
  // The whole exchange: sending, the service's work and its answer.
  std::chrono::milliseconds timeout;
  // The longest spell of under 1 byte/s while the audio is being sent or the answer read.
  std::chrono::milliseconds stall_time{std::chrono::seconds(60)};
};

// Sends `form` as one multipart POST to `url` with `headers`, the only way a provider uploads:
// file parts stream from disk while the request is sent (never held whole in memory); a redirect
// is followed only to the request's own origin (RedirectRule::kSameOrigin), so a key header never
// reaches another server, and any other redirect comes back as a 3xx answer; an answer over
// 64 MiB fails with a BodyReadError. Never retried. `limits` bound the exchange (a server that
// never answers, or stalls while sending its answer, fails with a RequestTimeout), and so does
// `ctx`. Fails as HttpClient::Do does; a file part that cannot be read while sending gives an
// UploadReadError. `on_upload` follows the sending (see HttpRequest::on_upload).
Result<HttpResponse> PostAudioForm(const Context& ctx, std::string url, HttpHeaders headers,
                                   std::vector<MultipartPart> form, const UploadLimits& limits,
                                   TransferProgress on_upload = {});

// A TransferProgress that tells `fraction` the share of the body sent (0..1); empty when
// `fraction` is.
TransferProgress UploadFraction(const std::function<void(double)>& fraction);

}  // namespace quelvox
