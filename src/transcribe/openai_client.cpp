#include "transcribe/openai_client.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "net/http.h"
#include "transcribe/upload.h"

namespace quelvox {

namespace {

// How much of an unexpected error answer is quoted in the message.
constexpr size_t kMaxQuotedBytes = 200;

// The "error.message" of an OpenAI error answer, else a quoted start of the body.
std::string ErrorDetail(const std::string& body) {
  // Tries the structured forms first: "error" as a plain string, then "error" as an object with a
  // "message". Anything else, such as a proxy's HTML page or an empty message, falls through to
  // the quoted body.
  if (auto j = ParseJSON(body)) {
    if (const auto* err = FindMember(*j, "error")) {
      if (err->is_string() && !err->get<std::string>().empty()) return err->get<std::string>();
      if (const auto* msg = FindMember(*err, "message");
          msg && msg->is_string() && !msg->get<std::string>().empty()) {
        return msg->get<std::string>();
      }
    }
  }
  if (body.empty()) return "";
  // The view points into the caller's `body`, which outlives it. A body of 500 bytes is quoted up
  // to byte 200 and followed by "..."; one of exactly 200 bytes is quoted whole, without dots.
  std::string_view head(body.data(), std::min(body.size(), kMaxQuotedBytes));
  return Quote(head) + (body.size() > kMaxQuotedBytes ? "..." : "");
}

// Whether an error answer says the account's quota is used up ("insufficient_quota" as the
// error's code or type).
bool IsQuotaAnswer(const std::string& body) {
  auto j = ParseJSON(body);
  if (!j) return false;
  const auto* err = FindMember(*j, "error");
  if (!err || !err->is_object()) return false;
  for (const char* key : {"code", "type"}) {
    const auto* v = FindMember(*err, key);
    if (v && v->is_string() && v->get<std::string>() == "insufficient_quota") return true;
  }
  return false;
}

// Missing, null and empty all come back as "", so the caller can't tell them apart; only a wrong
// type fails.
Result<std::string> ReadString(const nlohmann::json& obj, const char* key) {
  const auto* v = FindMember(obj, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(fmt::format("field {} must be a string", Quote(key)));
  return v->get<std::string>();
}

// A missing or null number is read as 0.
Result<double> ReadNumber(const nlohmann::json& obj, const char* key) {
  const auto* v = FindMember(obj, key);
  if (!v || v->is_null()) return 0.0;
  if (!v->is_number()) return Fail(fmt::format("field {} must be a number", Quote(key)));
  return v->get<double>();
}

// A word without "start" and "end" therefore parses as 0 to 0, a zero length that
// buildWhisperWords later takes as uncertain timing.
Result<OpenAIWord> ParseWord(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("word must be a JSON object");
  OpenAIWord w;
  auto text = ReadString(j, "word");
  if (!text) return Fail(text.error());
  auto start = ReadNumber(j, "start");
  if (!start) return Fail(start.error());
  auto end = ReadNumber(j, "end");
  if (!end) return Fail(end.error());
  return OpenAIWord{*text, *start, *end};
}

}  // namespace

OpenAIClient::OpenAIClient(std::string api_key, std::string base_url, UploadLimits limits)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), limits_(limits) {}

Result<OpenAITranscription> OpenAIClient::CreateTranscription(const Context& ctx,
                                                              const OpenAITranscriptionRequest& req) const {
  HttpHeaders headers;
  headers.Add("Authorization", "Bearer " + api_key_);
  headers.Add("Accept", "application/json");
  std::vector<MultipartPart> form;
  form.push_back({.name = "model", .value = req.model});
  form.push_back({.name = "file", .file_path = req.file_path});
  if (!req.prompt.empty()) form.push_back({.name = "prompt", .value = req.prompt});
  if (!req.response_format.empty()) form.push_back({.name = "response_format", .value = req.response_format});
  if (!req.language.empty()) form.push_back({.name = "language", .value = req.language});
  for (const auto& g : req.timestamp_granularities)
    form.push_back({.name = "timestamp_granularities[]", .value = g});

  auto res = PostAudioForm(ctx, base_url_ + "/audio/transcriptions", std::move(headers), std::move(form),
                           limits_, req.on_upload);
  if (!res) return Fail(res.error());
  if (res->status < 200 || res->status > 299) {
    // A server may echo the request's credentials; they never reach a message.
    // The status travels with the error, so a refused key or a busy service is classed as with
    // every other provider.
    std::string detail = RedactSecret(ErrorDetail(res->body), api_key_);
    std::string message = detail.empty() ? fmt::format("openai API error (HTTP {})", res->status)
                                         : fmt::format("openai API error (HTTP {}): {}", res->status, detail);
    // A used-up quota comes as a 429 like a busy service, but waiting never mends it.
    if (IsQuotaAnswer(res->body)) return Fail(Error::Typed(std::move(message), BillingRefusal(res->status)));
    return Fail(Error::Typed(std::move(message), HTTPStatus(res->status)));
  }
  auto parsed = parseOpenAITranscription(res->body);
  if (!parsed) {
    // A fresh error: the parser may quote the answer, which is no place for the key either.
    return Fail(RedactSecret("error decoding transcription response: " + parsed.error().message(), api_key_));
  }
  return parsed;
}

// Unlike the ElevenLabs decoder, this one refuses a top-level null, because it isn't an object.
Result<OpenAITranscription> parseOpenAITranscription(std::string_view body) {
  auto j = ParseJSON(body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("expected a JSON object");
  OpenAITranscription out;
  auto text = ReadString(*j, "text");
  if (!text) return Fail(text.error());
  out.text = std::move(*text);
  const auto* words = FindMember(*j, "words");
  // An answer without "words" is valid and gives the text with an empty list.
  if (!words || words->is_null()) return out;
  if (!words->is_array()) return Fail("field \"words\" must be an array");
  for (size_t i = 0; i < words->size(); ++i) {
    auto w = ParseWord((*words)[i]);
    // One bad word fails the whole answer, so a partial list is never returned; the index in the
    // message is zero-based.
    if (!w) return Fail(Wrap(w.error(), fmt::format("word {}", i)));
    out.words.push_back(std::move(*w));
  }
  return out;
}

}  // namespace quelvox
