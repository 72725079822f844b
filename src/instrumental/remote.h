#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "instrumental/piece.h"
#include "net/http.h"
#include "words/word.h"

namespace quelvox {

// The client of the backend's instrumental service: it separates the instrumental of a song that
// was uploaded for transcription and hands out WAV pieces of it around given word ranges. Almost
// nothing here fails a file: every problem ends in a reason, a short fixed string ("" means
// success), and the words it concerns fall back to mute.

// The reasons.
inline constexpr std::string_view kReasonSourceTooLarge = "source-too-large";
inline constexpr std::string_view kReasonNotEligible = "not-eligible";
inline constexpr std::string_view kReasonDisabled = "disabled";
inline constexpr std::string_view kReasonWordLimit = "word-limit";
inline constexpr std::string_view kReasonInsufficientCredits = "insufficient-credits";
inline constexpr std::string_view kReasonTimeout = "timeout";
inline constexpr std::string_view kReasonPreflightFailed = "preflight_failed";
inline constexpr std::string_view kReasonPreparationFailed = "preparation_failed";
inline constexpr std::string_view kReasonStaleUpload = "stale-upload";
inline constexpr std::string_view kReasonPending = "instrumental_pending";
inline constexpr std::string_view kReasonSeparationFailed = "separation_failed";
inline constexpr std::string_view kReasonDownloadFailed = "download_failed";
inline constexpr std::string_view kReasonRequiresQuelvoxProvider = "requires_quelvox_provider";
inline constexpr std::string_view kReasonOriginalTranscriptRequired = "original-transcript-required";
inline constexpr std::string_view kReasonRenderFailed = "render_failed";

// The largest source the service separates: 15 MiB.
inline constexpr int64_t kMaxInstrumentalSourceBytes = 15728640;
// The most instrumental words one separation request may carry.
inline constexpr int kMaxInstrumentalWords = 200;

// A flagged word's span in seconds, as the service's requests carry it.
struct WordRange {
  double start = 0;
  double end = 0;
  bool operator==(const WordRange&) const = default;
};

// The body of an estimate preflight.
struct InstrumentalEstimate {
  std::string file_hash;  // the cache's hash of the input file
  double duration = 0;    // seconds
  std::string language;
  std::vector<WordRange> words;
};

// The answer of both preflights. Absent members are false, 0 or empty.
struct InstrumentalAvailability {
  bool editor_sessions = false;
  bool enabled = false;
  bool plan_allowed = false;
  bool fair_use_cap_hit = false;
  bool allowed = false;
  int64_t word_limit = 0;  // most flagged words per file
  int64_t credits_remaining = 0;
  std::optional<int64_t> estimated_credits;
  std::string reason;  // why `allowed` is false
  std::optional<bool> free_pool_empty;
};

// Asks the service whether it may be used: "GET .../preflight" without an estimate, "POST" with
// one (8 s limit, no redirects, the key in X-API-Key). Returns "" when available, else
// "not-eligible" (401, 403, or the service's reason), "disabled" (404, 405, or the service's
// reason), "word-limit", "insufficient-credits" (the service's reasons), "timeout" (the time
// limit or the context's deadline) or "preflight_failed" (any other problem, including a word
// limit of 0 or less and an estimate answer without "estimatedCredits"). `out`, when given,
// receives the decoded answer in every case (all zero when none was decoded).
std::string CheckInstrumentalAvailability(const Context& ctx, std::string_view base_url,
                                          std::string_view api_key, const InstrumentalEstimate* estimate,
                                          InstrumentalAvailability* out);

// The estimate of a separation: the spans of `words` with 0 <= start < end, the source's duration
// (EstimateAudioDuration) and the given hash and language. nullopt without any such span, without
// a positive duration or without a hash.
std::optional<InstrumentalEstimate> EstimateInstrumentalFile(const Context& ctx, const std::string& source,
                                                             std::string file_hash, std::string language,
                                                             const std::vector<Word>& words);

// Uploads the source again under `upload_id` ("PUT .../upload?uploadId=...", 120 s limit, no
// redirects). Returns "" on 204; "source-too-large" for a source over 15 MiB (no request is
// sent); a mapped reason of a failure answer; "timeout" for a time-out; "stale-upload" for every
// other problem (the source cannot be read, an answer that maps to nothing).
std::string RefreshInstrumentalUpload(const Context& ctx, std::string_view base_url, std::string_view api_key,
                                      std::string_view upload_id, const std::string& source);

// Stage name ("instrumental_request", "instrumental_waiting", "instrumental_download"), current,
// total.
using InstrumentalProgress = std::function<void(std::string_view stage, int current, int total)>;
// Refreshes the upload; returns a reason ("" when the upload is usable again).
using InstrumentalRefresh = std::function<std::string(const Context& ctx)>;

// Where the preparation waits and draws its jitter. Unset members are the real ones.
struct InstrumentalSeams {
  // Runs every wait and measures the preparation's deadline. Null means RealClock(). Must outlive
  // the call.
  Clock* clock = nullptr;
  // A uniformly random whole number in [0, n), n >= 1. Empty means a process-wide source.
  std::function<int64_t(int64_t n)> random;
};

struct RemoteInstrumentalOptions {
  std::vector<Word> words;   // the flagged words; those with the instrumental effect are sent
  std::string download_dir;  // where pieces are downloaded to; the caller removes it
  std::chrono::nanoseconds initial_delay = std::chrono::seconds(2);  // the first poll wait
  InstrumentalRefresh refresh;                                       // may be empty
  std::vector<InstrumentalProgress> progress;
  // The end of the time allowed, on the seams' clock. The context should end at the same time
  // (prepareBatchInstrumental arranges both), so that a request in flight ends with it.
  std::optional<std::chrono::system_clock::time_point> deadline;
  // Piece addresses must use https. A backend configured on plain http (a self-hosted server, a
  // test) already trusts its answers without TLS, so its piece addresses may use http too.
  bool allow_http_downloads = false;
  // The byte limit of one piece and of the whole job.
  int64_t piece_limit = 100663296;  // 96 MiB
  int64_t job_limit = 201326592;    // 192 MiB
  InstrumentalSeams seams;
};

struct RemoteInstrumentalResult {
  std::vector<InstrumentalPiece> pieces;  // downloaded, each "file" the local path
  std::string reason;                     // may be set beside pieces (partial success)
};

// Asks the service to separate the instrumental around the instrumental words of `options`
// ("ensure"), polls ("status") while a word is pending, fetches the pieces ("pieces") and
// downloads them. Busy answers (429, and 5xx except for "ensure") are retried without limit
// until the time allowed runs out. Returns the downloaded pieces and a reason: "word-limit" for
// more than 200 words (before any request), "instrumental_pending" when the job was still
// running at the end, "separation_failed", "download_failed" or "timeout" beside the pieces that
// arrived, or the reason of a failed request. "stale-upload" from "ensure" runs the refresh once.
RemoteInstrumentalResult prepareRemoteInstrumental(const Context& ctx, const HttpClient& client,
                                                   std::string_view base_url, std::string_view api_key,
                                                   std::string_view upload_id,
                                                   const RemoteInstrumentalOptions& options);

// The steps, exposed for tests.

// "timeout" when `err` is a deadline exceeded or reports a time-out, else `fallback`.
std::string instrumentalRequestFailure(const Error& err, std::string_view fallback);

struct DownloadedPiece {
  std::string path;
  int64_t bytes = 0;
};

// Downloads `url` (https, or http with `allow_http`; a host; no user information) with `client`,
// never following a redirect and sending no key, into a new "piece-*.wav" in `dir`, reading at
// most `limit` bytes. Fails with "invalid instrumental download" (address or limit), the transport
// error, "instrumental download unavailable or too large" (a status other than 200 or an announced
// length over the limit) or "invalid instrumental download size or stream" (empty, over the limit
// or not writable; no file is left).
Result<DownloadedPiece> downloadInstrumental(const Context& ctx, const HttpClient& client,
                                             const std::string& url, const std::string& dir, int64_t limit,
                                             bool allow_http);

}  // namespace quelvox
