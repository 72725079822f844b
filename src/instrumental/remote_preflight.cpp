// The service's preflights and the refresh of an upload.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "base/files.h"
#include "base/url_escape.h"
#include "instrumental/remote.h"
#include "instrumental/remote_wire.h"
#include "media/duration.h"
#include "net/backend.h"

namespace quelvox {
namespace {

using namespace instrumental_wire;

// Applies to the preflight and refresh answers; both requests ask for longer bodies to be
// truncated.
constexpr int64_t kAnswerLimit = 16384;
constexpr std::chrono::seconds kPreflightTimeout{8};
// Far longer than the preflight's because the refresh sends the whole source file in its body.
constexpr std::chrono::seconds kRefreshTimeout{120};

// Returns "" when the service can be used, otherwise the reason. `out` is written as soon as the
// body decodes, so it can hold details even beside a failure reason.
std::string preflightReason(const Context& ctx, std::string_view base_url, std::string_view api_key,
                            const InstrumentalEstimate* estimate, InstrumentalAvailability& out) {
  HttpRequest req;
  req.url = EndpointURL(base_url, "preflight");
  SetBackendKey(req.headers, api_key);
  if (estimate != nullptr) {
    req.method = "POST";
    req.headers.Set("Content-Type", "application/json");
    req.body = EncodeJSON(Json{{"fileHash", estimate->file_hash},
                               {"durationSeconds", estimate->duration},
                               {"languageCode", estimate->language},
                               {"words", RangesJSON(estimate->words)}});
  }
  req.max_body_bytes = kAnswerLimit;
  req.truncate_at_cap = true;
  auto res = BackendHttpClient(kPreflightTimeout).Do(ctx, req);
  if (!res) return instrumentalRequestFailure(res.error(), kReasonPreflightFailed);
  // These statuses decide without reading the body, so `out` stays as the caller set it.
  if (res->status == 401 || res->status == 403) return std::string(kReasonNotEligible);
  if (res->status == 404 || res->status == 405) return std::string(kReasonDisabled);
  auto decoded = DecodeAvailability(res->body);
  if (!decoded) return std::string(kReasonPreflightFailed);
  out = *decoded;
  if (res->status != 200 || out.word_limit <= 0) return std::string(kReasonPreflightFailed);
  if (!out.allowed) {
    // Only these four reasons pass through; any other text from the service becomes a failed
    // preflight.
    for (auto known : {kReasonDisabled, kReasonWordLimit, kReasonNotEligible, kReasonInsufficientCredits}) {
      if (out.reason == known) return out.reason;
    }
    return std::string(kReasonPreflightFailed);
  }
  // Being allowed is not enough: the other flags must agree, and an answer to an estimate must
  // state its credits, where 0 counts as stated.
  bool usable = out.enabled && out.plan_allowed && !out.fair_use_cap_hit &&
                (estimate == nullptr || out.estimated_credits.has_value());
  return usable ? "" : std::string(kReasonPreflightFailed);
}

}  // namespace

// Separates running out of time from other transport errors. A cancellation that was not caused by
// a deadline gets `fallback`, which each caller picks for its own step.
std::string instrumentalRequestFailure(const Error& err, std::string_view fallback) {
  const Cancelled* cancelled = err.find<Cancelled>();
  if ((cancelled != nullptr && cancelled->deadline_exceeded) || err.has<RequestTimeout>()) {
    return std::string(kReasonTimeout);
  }
  return std::string(fallback);
}

std::string CheckInstrumentalAvailability(const Context& ctx, std::string_view base_url,
                                          std::string_view api_key, const InstrumentalEstimate* estimate,
                                          InstrumentalAvailability* out) {
  InstrumentalAvailability answer;
  std::string reason = preflightReason(ctx, base_url, api_key, estimate, answer);
  // Overwrites `*out` on every outcome; if no body was decoded, it receives a default answer
  // rather than keeping older values.
  if (out != nullptr) *out = answer;
  return reason;
}

// Gives no estimate when there is no usable word, hash or duration. Words are taken whatever their
// effect, so the caller must pass only those it wants counted.
std::optional<InstrumentalEstimate> EstimateInstrumentalFile(const Context& ctx, const std::string& source,
                                                             std::string file_hash, std::string language,
                                                             const std::vector<Word>& words) {
  InstrumentalEstimate estimate;
  for (const auto& w : words) {
    // Keeps 0 to 0.4 but drops 1.5 to 1.5 and -0.2 to 1; a NaN time fails the comparison too.
    if (0 <= w.start && w.start < w.end) estimate.words.push_back({w.start, w.end});
  }
  // Comes before the duration so the source is not examined when no estimate can result.
  if (estimate.words.empty() || file_hash.empty()) return std::nullopt;
  estimate.duration = EstimateAudioDuration(ctx, source);
  // Written as a negation so that NaN is refused along with zero and negative durations.
  if (!(estimate.duration > 0)) return std::nullopt;
  estimate.file_hash = std::move(file_hash);
  estimate.language = std::move(language);
  return estimate;
}

// Uploads the source again under the same upload id and returns "" on success. Job::run() sends
// ensure again only after that empty result.
std::string RefreshInstrumentalUpload(const Context& ctx, std::string_view base_url, std::string_view api_key,
                                      std::string_view upload_id, const std::string& source) {
  struct stat st;
  // A missing path, a directory or a device cannot be uploaded again, so the upload stays stale.
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string(kReasonStaleUpload);
  // Tested on the stat size, before the file is read into memory.
  if (st.st_size > kMaxInstrumentalSourceBytes) return std::string(kReasonSourceTooLarge);
  auto bytes = ReadFile(source, kMaxInstrumentalSourceBytes);
  if (!bytes) return std::string(kReasonStaleUpload);

  HttpRequest req;
  req.method = "PUT";
  req.url = EndpointURL(base_url, "upload?uploadId=" + PercentEncode(upload_id, EscapeFor::kQuery));
  SetBackendKey(req.headers, api_key);
  req.headers.Set("Content-Type", "application/octet-stream");
  req.body = std::move(*bytes);
  req.max_body_bytes = kAnswerLimit;
  req.truncate_at_cap = true;
  auto res = BackendHttpClient(kRefreshTimeout).Do(ctx, req);
  if (!res) return instrumentalRequestFailure(res.error(), kReasonStaleUpload);
  // Only 204 is success. A 200 with an empty object maps to nothing and so ends as a stale upload,
  // while a 413 reports the source as too large.
  if (res->status == 204) return "";
  auto decoded = DecodeResponse(res->body);
  std::string mapped = MapFailure(res->status, decoded ? *decoded : instrumentalResponse{});
  return mapped.empty() ? std::string(kReasonStaleUpload) : mapped;
}

}  // namespace quelvox
