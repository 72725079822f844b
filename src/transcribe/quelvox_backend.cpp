#include "transcribe/quelvox_backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/clock.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/logger.h"
#include "base/sha256.h"
#include "base/url_escape.h"
#include "media/duration.h"
#include "net/backend.h"
#include "net/base_url.h"
#include "transcribe/quelvox_backend_wire.h"
#include "transcribe/song_limit.h"
#include "transcribe/upload.h"

namespace quelvox {

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr auto kRequestLimit = 300s;
constexpr nanoseconds kFirstQueueWait = 5s;
constexpr nanoseconds kLongestQueueWait = 30s;
constexpr nanoseconds kJobLimit = 900s;
constexpr nanoseconds kFirstPoll = 2s;
constexpr nanoseconds kLongestPoll = 15s;
constexpr int kUploadAttempts = 2;
// Far above any transcript; an endless answer must not fill the memory.

// The state of one transcription: everything here belongs to one file.
struct Session {
  const Context& ctx;
  std::string base_url;  // without trailing "/": paths are appended to it
  const std::string& api_key;
  const TranscribeProgress& progress;
  RetrySeams seams;
  TransferProgress on_upload;  // follows the PUT of the audio; may be empty
  HttpClient client = BackendHttpClient(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit));

  Clock& clock() const { return seams.clock != nullptr ? *seams.clock : RealClock(); }
  void report(const std::string& stage) const {
    if (progress) progress(stage);
  }
  // A backend request; `body` not empty makes it a JSON POST.
  HttpRequest request(std::string_view path, std::string body = "") const {
    HttpRequest req;
    req.method = body.empty() ? "GET" : "POST";
    req.url = base_url + std::string(path);
    SetBackendKey(req.headers, api_key);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    req.max_body_bytes = kMaxAnswerBytes;
    return req;
  }
};

// One backend call through the retry helper; an answer outside 200-299 becomes the backend's error.
Result<Response> roundTrip(const Session& s, std::string_view op, bool retry_gateway,
                           const HttpRequest& req) {
  RetryOptions opts;
  opts.label = "transcription";
  opts.retry_gateway = retry_gateway;
  opts.stop = isSongLimitResponse;
  opts.seams = s.seams;
  auto res = Do(
      s.ctx, s.client, [&]() -> Result<HttpRequest> { return req; }, opts);
  if (!res) {
    const Error& err = res.error();
    if (err.has<ReadError>()) return Fail(Wrap(err, fmt::format("error reading {} response", op)));
    // The context ended the request or a wait between attempts: no network failure.
    if (err.has<Cancelled>()) return Fail(RequestCancelled(fmt::format("{} request", op), err));
    return Fail(Error(
        fmt::format("error making {} request: {}. Check your network connection.", op, err.message()), err));
  }
  if (res->status < 200 || res->status > 299) {
    // A server may echo the key; it never reaches a message.
    return Fail(parseQuelvoxErrorBody(op, res->status, RedactSecret(res->body, s.api_key)).ToError());
  }
  return res;
}

// A decoding error of the `op` answer. The decoder may quote the answer, which may echo the key.
Error parsingError(const Session& s, std::string_view op, const Error& err) {
  return Error(RedactSecret(fmt::format("error parsing {} response: {}", op, err.message()), s.api_key));
}

Result<quelvoxPrepareResponse> prepareOnce(const Session& s, const quelvoxPrepareRequest& ask) {
  auto res = roundTrip(s, "prepare", true,
                       s.request("/api/protected/transcribe/prepare", encodePrepareRequest(ask)));
  if (!res) return Fail(res.error());
  auto answer = decodePrepareResponse(res->body);
  if (!answer) return Fail(parsingError(s, "prepare", answer.error()));
  return answer;
}

struct Slot {
  quelvoxPrepareResponse answer;
  bool queued = false;  // the backend's queue was entered on the way
};

// Prepares, waiting in the backend's queue for as many rounds as it takes: a "queued" answer
// without an upload address is asked again with its upload id after a growing wait.
Result<Slot> quelvoxPrepareQueued(const Session& s, quelvoxPrepareRequest ask) {
  Slot slot;
  nanoseconds wait = kFirstQueueWait;
  for (;;) {
    auto answer = prepareOnce(s, ask);
    if (!answer) return Fail(answer.error());
    if (!answer->upload_url.empty() || answer->status != "queued") {
      slot.answer = std::move(*answer);
      return slot;
    }
    ask.resume_upload_id = answer->upload_id;
    if (!slot.queued) {
      slot.queued = true;
      s.report("queued");
      Diagnostic("[transcription] provider=quelvox status=queued waiting for capacity");
    }
    if (!s.clock().Sleep(s.ctx, wait)) return Fail(s.ctx.ErrOrCanceled());
    wait = std::min(kLongestQueueWait, 2 * wait);
  }
}

bool isHttpURL(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

// PUTs the audio to the slot's pre-signed address, without the key.
Status uploadAudio(const Session& s, const quelvoxPrepareResponse& slot, const std::string& audio,
                   const std::string& own_content_type) {
  if (!isHttpURL(slot.upload_url)) return Fail("could not create audio upload request");
  HttpRequest req;
  req.method = "PUT";
  req.url = slot.upload_url;
  // The address is signed for the answer's content type; ours only stands in when it gives none.
  req.headers.Set("Content-Type", slot.content_type.empty() ? own_content_type : slot.content_type);
  req.body = audio;
  req.on_upload = s.on_upload;
  req.max_body_bytes = 1 << 20;
  req.truncate_at_cap = true;
  auto res = s.client.Do(s.ctx, req);
  if (!res) {
    if (s.ctx.Done()) return Fail(s.ctx.ErrOrCanceled());
    return Fail(Error("audio upload failed. Check your network connection", res.error()));
  }
  if (res->status < 200 || res->status > 299)
    return Fail(fmt::format("audio upload failed (HTTP {})", res->status));
  return {};
}

// Prepare and upload, twice at most; returns the prepare answer of the upload that worked.
Result<quelvoxPrepareResponse> prepareAndUpload(const Session& s, const quelvoxPrepareRequest& ask,
                                                const std::string& audio) {
  for (int attempt = 1;; ++attempt) {
    auto slot = quelvoxPrepareQueued(s, ask);
    if (!slot) return Fail(slot.error());
    if (slot->queued) s.report("transcribing");
    auto sent = uploadAudio(s, slot->answer, audio, ask.content_type);
    if (sent) return std::move(slot->answer);
    if (s.ctx.Done()) return Fail(s.ctx.ErrOrCanceled());
    Diagnostic(fmt::format("[transcription] provider=quelvox upload attempt {} failed: {}", attempt,
                           sent.error().message()));
    if (attempt == kUploadAttempts)
      return Fail(
          Wrap(sent.error(), fmt::format("upload to Quelvox backend failed after {} attempts", attempt)));
  }
}

Result<std::string> startJob(const Session& s, const std::string& language, const std::string& upload_id) {
  auto res = roundTrip(s, "start", false,
                       s.request("/api/protected/transcribe/start", encodeStartRequest(language, upload_id)));
  if (!res) return Fail(res.error());
  auto answer = decodeStartResponse(res->body);
  if (!answer) return Fail(parsingError(s, "start", answer.error()));
  return answer->job_id;
}

// The error of a failed job. Its code and message come from the server, which may echo the key.
Error jobFailure(const quelvoxStatusResponse& st, const std::string& api_key) {
  std::string message = "transcription failed";
  if (st.requires_review || st.error_code == "TRANSCRIPTION_REVIEW_REQUIRED") {
    message = kManualReviewMessage;
  } else if (!st.error_message.empty()) {
    message = RedactSecret(st.error_message, api_key);
  }
  return quelvoxBackendError(0, "", RedactSecret(st.error_code, api_key), std::move(message)).ToError();
}

// Polls the job with a growing interval until it completes or fails. It may stay in the backend's
// queue for any time, but may work at most kJobLimit.
Result<quelvoxStatusResponse> quelvoxPollStatus(const Session& s, const std::string& job_id) {
  Clock& clock = s.clock();
  const auto start = clock.Now();
  auto deadline = start + kJobLimit;
  nanoseconds interval = kFirstPoll;
  bool queued = false, queued_line_written = false;
  int queued_count = 0;
  const HttpRequest req =
      s.request("/api/protected/transcribe/status?jobId=" + PercentEncode(job_id, EscapeFor::kQuery));
  for (;;) {
    if (s.ctx.Done()) return Fail(s.ctx.ErrOrCanceled());
    if (clock.Now() > deadline) {
      return Fail(RedactSecret(fmt::format("transcription stalled: job {} did not complete within {}", job_id,
                                           FormatDuration(kJobLimit)),
                               s.api_key));
    }
    if (!clock.Sleep(s.ctx, interval)) return Fail(s.ctx.ErrOrCanceled());
    auto res = roundTrip(s, "status", true, req);
    if (!res) return Fail(res.error());
    auto st = decodeStatusResponse(res->body);
    if (!st) return Fail(parsingError(s, "status", st.error()));
    if (st->status == "failed") return Fail(jobFailure(*st, s.api_key));
    if (st->status == "completed") return st;
    if (st->status == "queued") {
      deadline = clock.Now() + kJobLimit;
      if (!queued) s.report("queued");
      if (++queued_count % 5 == 0) {
        auto waited = std::chrono::round<std::chrono::seconds>(clock.Now() - start);
        Diagnostic(
            fmt::format("[transcription] provider=quelvox still queued after {}", FormatDuration(waited)));
      }
      if (!queued_line_written) {
        queued_line_written = true;
        Diagnostic("[transcription] provider=quelvox status=queued waiting for retry capacity");
      }
      queued = true;
    } else {
      if (queued) s.report("transcribing");
      queued = false;
      queued_count = 0;
    }
    interval = std::min(kLongestPoll, 2 * interval);
  }
}

// Everything after the audio is prepared: upload, job, result.
Result<TranscriptionResult> transcribePrepared(const Session& s, const PreparedAudio& audio, double duration,
                                               const std::string& language) {
  auto bytes = ReadFile(audio.path);
  if (!bytes) {
    return Fail(
        WithAdvice("error reading file", bytes.error(), "Check that the file exists and is readable."));
  }
  quelvoxPrepareRequest ask;
  ask.content_type = contentTypeForPath(audio.path);
  ask.file_name = std::filesystem::path(audio.path).filename().string();
  ask.file_hash = Sha256Hex(*bytes);
  ask.size_bytes = static_cast<int64_t>(bytes->size());
  ask.duration_seconds = duration > 0 ? duration : EstimateAudioDuration(s.ctx, audio.path);

  auto slot = prepareAndUpload(s, ask, *bytes);
  if (!slot) return Fail(slot.error());
  auto job_id = startJob(s, language, slot->upload_id);
  if (!job_id) return Fail(job_id.error());
  auto final_status = quelvoxPollStatus(s, *job_id);
  if (!final_status) return Fail(final_status.error());

  TranscriptionResult result;
  result.provider = "quelvox";
  result.upload_id = slot->upload_id;
  result.upload_hash = ask.file_hash;
  result.text = final_status->result_text;
  result.words = final_status->words;
  result.raw = std::move(*final_status);
  return result;
}

}  // namespace

Result<TranscriptionResult> TranscribeAudioWithQuelvoxBackendProgress(
    const Context& ctx, const std::string& input_path, const std::string& api_key,
    const std::string& base_url, bool no_preprocess, const std::string& language, bool use_flac,
    const TranscribeProgress& progress, const RetrySeams& seams,
    const std::function<void(double)>& upload_fraction) {
  if (api_key.empty())
    return Fail("quelvox API key not set. Run 'quelvox setup' or export QUELVOX_API_KEY=...");
  // Normalised once, as every other backend call does, so no path starts with "//".
  std::string base = TrimTrailingSlashes(BackendBaseURL(base_url));
  Session s{ctx, base, api_key, progress, seams, UploadFraction(upload_fraction)};
  double duration = EstimateAudioDuration(ctx, input_path);
  if (duration > 0) {
    if (auto allowed = CheckSongLength(ResolveMaxSongMinutes(ctx, s.base_url, api_key), duration); !allowed)
      return Fail(allowed.error());
  }
  return WithPreparedAudio(ctx, input_path, no_preprocess, use_flac, [&](const PreparedAudio& audio) {
    return transcribePrepared(s, audio, duration, language);
  });
}

}  // namespace quelvox
