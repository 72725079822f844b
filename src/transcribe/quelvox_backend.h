#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/retry.h"
#include "transcribe/word.h"

namespace quelvox {

// The backend transcription provider (provider value "quelvox"): a job protocol against the
// product's backend. Prepare asks for an upload slot (waiting in the backend's queue for
// capacity), the audio goes to the pre-signed URL of the answer, start begins a job, and the job's
// status is polled until it completes or fails.

// Receives the stage names "queued" and "transcribing" while the provider works, on the calling
// thread. May be empty.
using TranscribeProgress = std::function<void(const std::string& stage)>;

// Transcribes `input_path` through the backend at `base_url` (the default base URL when empty;
// request paths are appended to it without its trailing "/").
//
// Before anything is sent, a song whose estimated duration is above the plan's limit
// (ResolveMaxSongMinutes, which may ask the backend's limits endpoint) is refused with the
// quelvoxBackendError of CheckSongLength; a file whose duration cannot be estimated is let through.
// Unless `no_preprocess` is set, a small mono intermediate (FLAC with `use_flac`, else Opus) is sent
// and removed on every way out.
//
// Every backend call carries the key in "X-API-Key", follows no redirect, is limited to 300 s and
// goes through the retry helper with the label "transcription" (prepare and status also retry 502,
// 503 and 504; start only 429; an answer that refuses the song's length is never retried). A queued
// prepare is asked again after 5, 10, 20, 30, 30 ... s with "resumeUploadId", without a limit on
// the rounds; a failed upload is tried once more with a fresh prepare. The job is polled after 2,
// 4, 8, 15, 15 ... s; it fails as stalled when it works 900 s without completing (time in the queue
// does not count). `ctx` ends every request and wait at once.
//
// Fails with (the API key never appears in an error):
//   "quelvox API key not set. Run 'quelvox setup' or export QUELVOX_API_KEY=..." (first of all)
//   the song-length refusal (a quelvoxBackendError with code "SONG_TOO_LONG")
//   "error preprocessing: <why>. Check that ffmpeg is installed and the input file is a supported
//    audio format."
//   "error reading file: <why>. Check that the file exists and is readable."
//   "error making <op> request: <why>. Check your network connection." (transport failure; <op> is
//    prepare, start or status), "error reading <op> response: <why>", "<op> request cancelled"
//    (RequestCancelled) when `ctx` ends a request or the wait before a retry, or the context's own
//    error when it ends another wait
//   a quelvoxBackendError for any answer outside 200-299 (parseQuelvoxErrorBody), so that the HTTP
//    status, "error" text and code reach the batch runner's classification
//   "error parsing <op> response: <why>"
//   "upload to Quelvox backend failed after 2 attempts: <last upload failure>", the upload failures
//    being "could not create audio upload request", "audio upload failed. Check your network
//    connection" and "audio upload failed (HTTP <status>)"; each failed attempt is also logged as
//    "[transcription] provider=quelvox upload attempt <n> failed: <why>"
//   a quelvoxBackendError with status 0 and the job's "errorCode" for a failed job: its message is
//    the manual-review text when the job requires review, else "errorMessage", else
//    "transcription failed"
//   "transcription stalled: job <id> did not complete within 15m0s"
// Every text the server supplies (error bodies, the job's code and message, a decoder's quote of
// an answer, the job id) passes RedactSecret with the key before it enters an error.
// The result has Provider "quelvox", the job's "resultText" and words, the prepare answer's upload
// id in `upload_id`, the prepared file's SHA-256 in `upload_hash` (together they let the
// instrumental service reuse the upload) and the final status answer (a quelvoxStatusResponse) in
// `raw`. `seams` replace the clock of every wait and deadline, and the retry helper's log and
// jitter (tests). `upload_fraction` follows the upload of the audio (may be empty).
Result<TranscriptionResult> TranscribeAudioWithQuelvoxBackendProgress(
    const Context& ctx, const std::string& input_path, const std::string& api_key,
    const std::string& base_url, bool no_preprocess, const std::string& language, bool use_flac,
    const TranscribeProgress& progress, const RetrySeams& seams = {},
    const std::function<void(double)>& upload_fraction = {});

// The message of a failed job that needs the backend's manual review.
inline constexpr std::string_view kManualReviewMessage =
    "transcription requires Quelvox manual review; it was not resubmitted automatically";

}  // namespace quelvox
