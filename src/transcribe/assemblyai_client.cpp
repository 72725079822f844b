/*
 * Turns audio bytes into a finished transcript in three steps: upload them, create a transcript
 * job for the returned URL, then poll that job until it ends or its time limit passes. The
 * requests of one job share a Call, which adds the key, sends through the retry helper and labels
 * failures with the step. Each answer is decoded before the next step uses it, and its text goes
 * through RedactSecret before Transcribe puts it into an error.
 */
#include "transcribe/assemblyai_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/clock.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/url_escape.h"
#include "net/base_url.h"
#include "net/http.h"
#include "transcribe/upload.h"

namespace quelvox {

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds kFirstPoll = 1s;
constexpr nanoseconds kLongestPoll = 5s;
// Far above any transcript; an endless answer must not fill the memory.

Result<AssemblyAIWord> decodeWord(const nlohmann::json& item) {
  AssemblyAIWord w;
  // A null item becomes a word with its fields absent rather than an error, so the list keeps its
  // place for it.
  if (item.is_null()) return w;
  if (!item.is_object()) return Fail("a word is not an object");
  // All four reads run before the loop starts; the loop then reports the first failure in this
  // order.
  for (auto s : {ReadMember(item, "text", w.text), ReadMember(item, "start", w.start_ms),
                 ReadMember(item, "end", w.end_ms), ReadMember(item, "confidence", w.confidence)}) {
    if (!s) return Fail(s.error());
  }
  return w;
}

// The "error" text of an error answer, else the body itself.
std::string errorText(std::string_view body) {
  auto doc = ParseJSONObject(body);
  if (doc) {
    std::string text;
    // A missing, empty or wrongly typed "error" falls through to the raw body, so the reason is
    // not lost.
    if (ReadMember(*doc, "error", text) && !text.empty()) return text;
  }
  return std::string(body);
}

}  // namespace

Result<AssemblyAITranscript> decodeAssemblyAITranscript(std::string_view body) {
  auto doc = ParseJSONObject(body);
  if (!doc) return Fail(doc.error());
  AssemblyAITranscript t;
  const nlohmann::json& o = *doc;
  for (auto s : {ReadMember(o, "id", t.id), ReadMember(o, "status", t.status), ReadMember(o, "text", t.text),
                 ReadMember(o, "error", t.error)}) {
    if (!s) return Fail(s.error());
  }
  const nlohmann::json* words = FindMember(o, "words");
  // The same decoder reads the create answer and every poll, so a transcript without words yet
  // must be accepted; its list stays empty.
  if (words == nullptr || words->is_null()) return t;
  if (!words->is_array()) return Fail("field \"words\" must be a list");
  for (const auto& item : *words) {
    auto w = decodeWord(item);
    if (!w) return Fail(w.error());
    t.words.push_back(std::move(*w));
  }
  return t;
}

AssemblyAIClient::AssemblyAIClient(std::string api_key, Options options)
    : api_key_(std::move(api_key)), options_(std::move(options)) {
  // Send appends paths that begin with a slash straight to this value.
  if (options_.base_url.empty()) options_.base_url = AssemblyAIBaseURL();
}

namespace {

// One exchange of the client: sent through the retry helper, a 2xx answer's body comes back.
class Call {
 public:
  Call(const Context& ctx, const std::string& key, const AssemblyAIClient::Options& opts)
      : ctx_(ctx), key_(key), opts_(opts) {}

  Result<std::string> Send(std::string_view op, std::string method, std::string path, std::string body,
                           std::string content_type, bool retry_gateway,
                           const TransferProgress& on_upload = {}) const {
    HttpRequest req;
    req.on_upload = on_upload;
    req.method = std::move(method);
    req.url = opts_.base_url + path;
    req.headers.Set("Authorization", key_);
    if (!content_type.empty()) req.headers.Set("Content-Type", std::move(content_type));
    req.body = std::move(body);
    req.max_body_bytes = kMaxAnswerBytes;
    RetryOptions retry;
    retry.label = "assemblyai";
    retry.retry_gateway = retry_gateway;
    retry.seams = opts_.seams;
    // The lambda returns a copy, so `req` keeps its whole body for another attempt.
    auto res = Do(
        ctx_, client_, [&]() -> Result<HttpRequest> { return req; }, retry);
    if (!res) {
      if (res.error().has<Cancelled>()) return Fail(RequestCancelled(op, res.error()));
      return Fail(Wrap(res.error(), op));
    }
    // A result from Do means only that an answer arrived, so the status needs its own check: 204
    // passes, 304 and 404 fail.
    if (res->status < 200 || res->status > 299) {
      std::string message =
          fmt::format("{}: HTTP {}: {}", op, res->status, RedactSecret(errorText(res->body), key_));
      // A refused key carries its status, so that it stops a batch as with the other providers.
      if (res->status == 401 || res->status == 403)
        return Fail(Error::Typed(std::move(message), HTTPStatus(res->status)));
      return Fail(std::move(message));
    }
    return std::move(res->body);
  }

 private:
  // These are references, so a Call must not outlive the context, key and options it was given.
  // Transcribe keeps it as a local for one job.
  const Context& ctx_;
  const std::string& key_;
  const AssemblyAIClient::Options& opts_;
  // One client serves all requests of the job. They carry the key in a header, which a redirect to
  // another origin could expose. The timeout here is separate from the job limit.
  HttpClient client_{
      HttpClient::Options{.timeout = std::chrono::minutes(5), .redirects = RedirectRule::kSameOrigin}};
};

Result<std::string> uploadURL(const std::string& body) {
  auto doc = ParseJSONObject(body);
  if (!doc) return Fail(doc.error());
  std::string url;
  if (auto s = ReadMember(*doc, "upload_url", url); !s) return Fail(s.error());
  // An absent field and an empty one end alike, since a job cannot be created without a URL.
  if (url.empty()) return Fail("the answer has no \"upload_url\"");
  return url;
}

// A decoding error of step `op`. The decoder may quote the answer, which may echo the key.
Error decodingError(std::string_view op, const Error& err, const std::string& key) {
  return Error(RedactSecret(fmt::format("{}: {}", op, err.message()), key));
}

// Why transcript `id` ended with status "error": the service's `reason`, which may echo the key.
Error jobFailure(const std::string& id, const std::string& reason, const std::string& key) {
  return Error(RedactSecret(
      fmt::format("transcript {} failed: {}", id, reason.empty() ? "no reason given" : reason), key));
}

std::string createBody(const std::string& audio_url, const AssemblyAIParams& params) {
  Json j;
  j["audio_url"] = audio_url;
  j["speech_model"] = params.speech_model;
  if (!params.language_code.empty()) j["language_code"] = params.language_code;
  return EncodeJSON(j);
}

}  // namespace

Result<AssemblyAITranscript> AssemblyAIClient::Transcribe(const Context& ctx, const std::string& audio,
                                                          const AssemblyAIParams& params) const {
  Call call(ctx, api_key_, options_);
  auto uploaded =
      call.Send("upload", "POST", "/v2/upload", audio, "application/octet-stream", true, options_.on_upload);
  if (!uploaded) return Fail(uploaded.error());
  auto audio_url = uploadURL(*uploaded);
  if (!audio_url) return Fail(decodingError("upload", audio_url.error(), api_key_));

  // Gateway retries are off for this request alone. If the service had accepted it although the
  // answer failed, sending it again would start a second transcript; repeating an upload or a poll
  // starts none.
  auto created = call.Send("create transcript", "POST", "/v2/transcript", createBody(*audio_url, params),
                           "application/json", false);
  if (!created) return Fail(created.error());
  auto transcript = decodeAssemblyAITranscript(*created);
  if (!transcript) return Fail(decodingError("create transcript", transcript.error(), api_key_));
  // Without an id there would be no job to poll.
  if (transcript->id.empty()) return Fail("create transcript: the answer has no \"id\"");

  Clock& clock = options_.seams.clock != nullptr ? *options_.seams.clock : RealClock();
  // The limit starts once the job exists, so the time of the upload does not count.
  const auto deadline = clock.Now() + options_.job_limit;
  // Copied because each poll replaces `transcript`; a later answer need not repeat the id.
  const std::string id = transcript->id;
  nanoseconds interval = kFirstPoll;
  // The status is read before the clock, so a job already completed in the create answer returns
  // without a wait, and one found completed by a late poll is still returned. Any status but
  // "completed" and "error" counts as running, and the deadline is what ends such a wait.
  for (;;) {
    if (transcript->status == "completed") return transcript;
    if (transcript->status == "error") return Fail(jobFailure(id, transcript->error, api_key_));
    if (clock.Now() >= deadline) {
      return Fail(RedactSecret(
          fmt::format("transcript {} did not complete within {}", id, FormatDuration(options_.job_limit)),
          api_key_));
    }
    // The wait is not cut to the time left, so a job can pass its limit by up to 5 s and the time
    // of a poll. When the context ends the sleep, its own error is returned without a step label.
    if (!clock.Sleep(ctx, interval)) return Fail(ctx.ErrOrCanceled());
    // The waits are 1, 2, 4 and then 5 s: doubling 4 gives 8, which the cap brings down to 5.
    interval = std::min(kLongestPoll, 2 * interval);
    // The id comes from an answer, so it is escaped as one path segment; a slash in it would
    // otherwise change the path.
    auto polled = call.Send("get transcript", "GET",
                            "/v2/transcript/" + PercentEncode(id, EscapeFor::kPathSegment), "", "", true);
    if (!polled) return Fail(polled.error());
    transcript = decodeAssemblyAITranscript(*polled);
    if (!transcript) return Fail(decodingError("get transcript", transcript.error(), api_key_));
  }
}

}  // namespace quelvox
