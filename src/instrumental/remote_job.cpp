// The separation job: ensure, poll, fetch the pieces and download them.
#include <algorithm>
#include <cmath>

#include "instrumental/remote.h"
#include "instrumental/remote_wire.h"
#include "net/backend.h"
#include "net/retry.h"

namespace quelvox {
namespace {

using namespace instrumental_wire;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// request() sets truncate_at_cap, so a longer body reaches the decoder cut off at this size
// instead of failing the request.
constexpr int64_t kSeparationAnswerLimit = 1048576;
// Waits before jitter run 2, 4, 8, 10, 10 seconds; run() applies the same ceiling when it doubles
// its polling delay.
constexpr nanoseconds kFirstBackoff = seconds(2);
constexpr nanoseconds kMaxBackoff = seconds(10);
// These two reasons stay inside the job: request() produces them and retry() consumes them, so
// run() sees neither.
constexpr std::string_view kRateLimited = "rate_limited";
constexpr std::string_view kServerUnavailable = "server_unavailable";

// The outcome of one request or of the retry loop.
struct Answer {
  std::string reason;  // "" for success
  // Filled only on success; a failure carries just its reason, plus `retry_after` for the two
  // retryable reasons.
  instrumentalResponse response;
  nanoseconds retry_after{0};
};

// Matches the exact text, so an empty or unknown status counts as neither pending nor failed and
// does not keep run() polling.
int countStatus(const instrumentalResponse& r, std::string_view status) {
  return static_cast<int>(
      std::count_if(r.words.begin(), r.words.end(), [&](const WordStatus& w) { return w.status == status; }));
}

// One preparation: the request body, the time allowed and the seams.
class Job {
 public:
  // Keeps references to `ctx` and `opts` and views of the URL and key, so all of them must outlive
  // the job. The client is a copy with redirects off, used for the service's requests and the
  // piece downloads alike.
  Job(const Context& ctx, const HttpClient& client, std::string_view base_url, std::string_view api_key,
      const RemoteInstrumentalOptions& opts, std::string body, int words)
      : ctx_(ctx),
        client_(WithoutRedirects(client)),
        base_url_(base_url),
        api_key_(api_key),
        opts_(opts),
        clock_(opts.seams.clock ? *opts.seams.clock : RealClock()),
        random_(opts.seams.random ? opts.seams.random : ProcessRandom),
        body_(std::move(body)),
        words_(words) {}

  RemoteInstrumentalResult run();

 private:
  // The deadline is inclusive: a clock reading exactly equal to it already counts as ended.
  bool ended() { return ctx_.Done() || (opts_.deadline && clock_.Now() >= *opts_.deadline); }
  bool wait(nanoseconds d);
  void notify(std::string_view stage, int current, int total) const {
    for (const auto& fn : opts_.progress) {
      if (fn) fn(stage, current, total);
    }
  }
  Answer request(std::string_view endpoint, bool retry_server_errors);
  Answer retry(std::string_view endpoint, bool retry_server_errors);
  RemoteInstrumentalResult download(const instrumentalResponse& answer);

  const Context& ctx_;
  const HttpClient client_;
  const std::string_view base_url_, api_key_;
  const RemoteInstrumentalOptions& opts_;
  Clock& clock_;
  std::function<int64_t(int64_t)> random_;
  // Sent unchanged to ensure, status and pieces, so all three speak of the same words.
  const std::string body_;
  // The number of ranges in `body_`; request() rejects a 200 answer whose word list has another
  // length.
  const int words_;
};

// Waits `d`, or until the context or the time allowed ends; true only when the whole time passed
// and both are still live.
bool Job::wait(nanoseconds d) {
  if (opts_.deadline) {
    auto left = std::chrono::duration_cast<nanoseconds>(*opts_.deadline - clock_.Now());
    // With 4 s left and `d` of 10 s, this sleeps the 4 s and returns false. A deadline already
    // passed returns at once.
    if (left < d) {
      if (left > nanoseconds::zero()) clock_.Sleep(ctx_, left);
      return false;
    }
  }
  // ended() is asked again because a wait exactly as long as the time left finishes at the
  // deadline.
  return clock_.Sleep(ctx_, d) && !ended();
}

// Sends one POST and sorts the outcome in a fixed order: transport error, retryable status, mapped
// failure, then the shape of the answer. Only an answer that passes all of them gets the empty
// reason.
Answer Job::request(std::string_view endpoint, bool retry_server_errors) {
  HttpRequest req;
  req.method = "POST";
  req.url = EndpointURL(base_url_, endpoint);
  SetBackendKey(req.headers, api_key_);
  req.headers.Set("Content-Type", "application/json");
  req.body = body_;
  req.max_body_bytes = kSeparationAnswerLimit;
  req.truncate_at_cap = true;
  auto res = client_.Do(ctx_, req);
  // Becomes a timeout or a failed preparation; retry() tests for neither, so a transport error is
  // not repeated.
  if (!res) return {instrumentalRequestFailure(res.error(), kReasonPreparationFailed), {}, {}};
  auto retry_after = [&] { return ParseRetryAfter(res->headers.Get("Retry-After"), clock_.Now()); };
  // Checked before the body is decoded, so a 429 is retried on every endpoint whatever error the
  // body names.
  if (res->status == 429) return {std::string(kRateLimited), {}, retry_after()};
  // With retries allowed, a 504 is repeated here. Without them it falls through to MapFailure(),
  // which calls it a timeout.
  if (res->status >= 500 && res->status <= 599 && retry_server_errors) {
    return {std::string(kServerUnavailable), {}, retry_after()};
  }
  auto decoded = DecodeResponse(res->body);
  if (res->status != 200) {
    // A failure answer maps by its status even when its body is not the service's JSON.
    std::string mapped = MapFailure(res->status, decoded ? *decoded : instrumentalResponse{});
    if (!mapped.empty()) return {mapped, {}, {}};
  }
  // For three requested words the answer must hold exactly three statuses and at most three
  // pieces. Failures that MapFailure() left unmapped also end here.
  if (!decoded || res->status != 200 || static_cast<int>(decoded->words.size()) != words_ ||
      static_cast<int>(decoded->pieces.size()) > words_) {
    return {std::string(ended() ? kReasonTimeout : kReasonPreparationFailed), {}, {}};
  }
  return {"", std::move(*decoded), {}};
}

// Repeats request() until its reason is not a retryable one. There is no attempt limit: only the
// context or the deadline stops the loop, and the reason is then a timeout.
Answer Job::retry(std::string_view endpoint, bool retry_server_errors) {
  nanoseconds backoff = kFirstBackoff;
  for (;;) {
    Answer a = request(endpoint, retry_server_errors);
    if (a.reason != kRateLimited && a.reason != kServerUnavailable) return a;
    // The random source is asked with half the current backoff in nanoseconds, 1 s for the first 2
    // s wait.
    nanoseconds jitter(random_(std::max<int64_t>(backoff.count() / 2, 1)));
    // The longer wait wins: a Retry-After of 30 s overrides a first backoff of 2 s plus jitter.
    if (!wait(std::max(backoff + jitter, a.retry_after))) return {std::string(kReasonTimeout), {}, {}};
    backoff = std::min(2 * backoff, kMaxBackoff);
  }
}

// Downloads the served pieces within the job's byte budget; a piece that fails is skipped.
RemoteInstrumentalResult Job::download(const instrumentalResponse& answer) {
  RemoteInstrumentalResult out;
  std::string failure;
  // Shrinks by each stored piece and caps the next one. With a job limit of 50 and a piece limit
  // of 20, two pieces of 20 leave 10 for the third. At zero, downloadInstrumental() refuses
  // without a request.
  int64_t budget = opts_.job_limit;
  const int total = static_cast<int>(answer.pieces.size());
  for (int i = 0; i < total; ++i) {
    notify("instrumental_download", i + 1, total);
    InstrumentalPiece piece = answer.pieces[i].piece;
    // A piece the render could not place is as useless as one that did not arrive.
    bool placeable = 0 <= piece.piece_start && piece.piece_start <= piece.core_start &&
                     piece.core_start < piece.core_end && piece.core_end <= piece.piece_end &&
                     std::isfinite(piece.piece_end);
    auto got = placeable
                   ? downloadInstrumental(ctx_, client_, answer.pieces[i].url, opts_.download_dir,
                                          std::min(budget, opts_.piece_limit), opts_.allow_http_downloads)
                   : Result<DownloadedPiece>(Fail("invalid instrumental piece times"));
    if (!got) {
      // The last failure decides the reason, and the loop still tries the remaining pieces.
      failure = ended() ? kReasonTimeout : kReasonDownloadFailed;
      continue;
    }
    // Replaces the file name the service sent with the local path.
    piece.file = got->path;
    budget -= got->bytes;
    out.pieces.push_back(std::move(piece));
  }
  // A reason can accompany pieces that did arrive. A failed download outranks words the service
  // itself reported as failed.
  if (!failure.empty()) {
    out.reason = failure;
  } else if (countStatus(answer, "failed") > 0) {
    out.reason = kReasonSeparationFailed;
  }
  return out;
}

// Posts ensure, polls status while a word is pending, then requests the pieces and downloads them.
// An initial delay of 3 s gives polls after 3, 6, 10 and 10 s.
RemoteInstrumentalResult Job::run() {
  notify("instrumental_request", 0, 0);
  std::string endpoint = "ensure";
  nanoseconds delay = opts_.initial_delay;
  // Allows one refresh per job, and none without a callback; a second stale answer is returned to
  // the caller.
  bool refresh_left = static_cast<bool>(opts_.refresh);
  for (;;) {
    Answer a = retry(endpoint, endpoint == "status");
    if (a.reason == kReasonStaleUpload && endpoint == "ensure" && refresh_left) {
      refresh_left = false;
      // An empty string means the refresh worked, and ensure is then sent again without a delay.
      if (std::string reason = opts_.refresh(ctx_); !reason.empty()) return {{}, reason};
      continue;
    }
    if (!a.reason.empty()) {
      // Ensure has already been accepted here, so running out of time while polling reads as
      // pending, not as a timeout.
      if (endpoint == "status" && a.reason == kReasonTimeout) break;
      return {{}, a.reason};
    }
    notify("instrumental_waiting", countStatus(a.response, "ready"),
           static_cast<int>(a.response.words.size()));
    if (countStatus(a.response, "pending") == 0) {
      Answer p = retry("pieces", true);
      if (!p.reason.empty()) return {{}, p.reason};
      // The pieces answer carries its own statuses and may still show a pending word, so nothing
      // is downloaded from it then.
      if (countStatus(p.response, "pending") > 0) break;
      if (p.response.reason == kReasonInsufficientCredits) return {{}, p.response.reason};
      return download(p.response);
    }
    if (!wait(delay)) break;
    endpoint = "status";
    delay = std::min(2 * delay, kMaxBackoff);
  }
  return {{}, std::string(kReasonPending)};
}

}  // namespace

RemoteInstrumentalResult prepareRemoteInstrumental(const Context& ctx, const HttpClient& client,
                                                   std::string_view base_url, std::string_view api_key,
                                                   std::string_view upload_id,
                                                   const RemoteInstrumentalOptions& options) {
  std::vector<WordRange> ranges;
  for (const auto& w : options.words) {
    if (w.effect() == Effect::kInstrumental) ranges.push_back({w.start, w.end});
  }
  // Checked before the job exists, so too many words cost no request.
  if (static_cast<int>(ranges.size()) > kMaxInstrumentalWords) return {{}, std::string(kReasonWordLimit)};
  std::string body = EncodeJSON(Json{{"uploadId", upload_id}, {"words", RangesJSON(ranges)}});
  Job job(ctx, client, base_url, api_key, options, std::move(body), static_cast<int>(ranges.size()));
  return job.run();
}

}  // namespace quelvox
