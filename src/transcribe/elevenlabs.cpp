#include "transcribe/elevenlabs.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/json.h"
#include "media/preprocess.h"
#include "net/base_url.h"
#include "net/http.h"

namespace quelvox {

namespace {

constexpr std::chrono::seconds kRequestLimit{300};
// Far above any transcript; an endless answer must not fill the memory.
constexpr int64_t kMaxAnswerBytes = 64 << 20;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

std::string lowerASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Error sysError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(fmt::format("{} {}: {}", op, path, reason));
}

Result<std::string> readAll(FILE* f, const std::string& path) {
  std::string data;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  if (ferror(f)) return Fail(sysError("read", path, errno));
  return data;
}

// `text` with every occurrence of the key replaced, so that an answer echoing it cannot leak it.
std::string redactKey(std::string text, const std::string& key) {
  if (key.empty()) return text;
  for (size_t pos = 0; (pos = text.find(key, pos)) != std::string::npos;) {
    text.replace(pos, key.size(), "[redacted]");
    pos += 10;
  }
  return text;
}

Status readString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(fmt::format("field \"{}\" must be a string", key));
  out = v->get<std::string>();
  return {};
}

Status readNumber(const nlohmann::json& obj, std::string_view key, double& out) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return Fail(fmt::format("field \"{}\" must be a number", key));
  out = v->get<double>();
  return {};
}

Status readEntries(const nlohmann::json& obj, std::string_view key, std::vector<ElevenLabsEntry>& out) {
  const nlohmann::json* list = FindMember(obj, key);
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return Fail(fmt::format("field \"{}\" must be a list", key));
  for (size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& item = (*list)[i];
    ElevenLabsEntry e;
    if (!item.is_null()) {
      Status ok = item.is_object() ? Status{} : Fail("must be an object");
      if (ok) ok = readString(item, "type", e.type);
      if (ok) ok = readString(item, "text", e.text);
      if (ok) ok = readNumber(item, "start", e.start);
      if (ok) ok = readNumber(item, "end", e.end);
      if (ok) ok = readString(item, "speaker_id", e.speaker_id);
      if (!ok) return Fail(Wrap(ok.error(), fmt::format("{} entry {}", key, i)));
    }
    out.push_back(std::move(e));
  }
  return {};
}

Error withAdvice(std::string_view what, const Error& cause, std::string_view advice) {
  return Error(fmt::format("{}: {}. {}", what, cause.message(), advice), cause);
}

}  // namespace

elevenLabsError mapElevenLabsError(int status, std::string_view body) {
  std::string reason = fmt::format("status={} body={}", status, body);
  switch (status) {
    case 402:
      return {status, "002", "Insufficient credits", std::move(reason)};
    case 403:
      return {status, "003", "Content policy violation", std::move(reason)};
    case 429:
      return {status, "009", "Service temporarily busy", std::move(reason)};
    default:
      return {status, "001", "Transcription service error", std::move(reason)};
  }
}

Result<ElevenLabsTranscriptResponse> decodeElevenLabsResponse(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc) return Fail(doc.error());
  ElevenLabsTranscriptResponse r;
  if (doc->is_null()) return r;
  if (!doc->is_object()) return Fail("the answer is not a JSON object");
  Status ok = readString(*doc, "text", r.text);
  if (ok) ok = readEntries(*doc, "chunks", r.chunks);
  if (ok) ok = readEntries(*doc, "words", r.words);
  if (!ok) return Fail(ok.error());
  return r;
}

std::vector<Word> buildElevenLabsWords(const ElevenLabsTranscriptResponse& response) {
  std::vector<Word> out;
  for (const auto* list : {&response.chunks, &response.words}) {
    for (const ElevenLabsEntry& e : *list) {
      std::string type = lowerASCII(e.type);
      if (type == "word" || (type.empty() && !e.text.empty())) {
        out.push_back(Word{.word = e.text, .start = e.start, .end = e.end, .confidence = 1.0});
      } else if (type == "audio_event") {
        out.push_back(Word{.word = "[" + e.text + "]",
                           .start = e.start,
                           .end = e.end,
                           .confidence = 1.0,
                           .needs_review = true,
                           .review_reason = "Audio Event"});
      }
    }
  }
  return out;
}

Result<TranscriptionResult> TranscribeAudioWithElevenLabs(const Context& ctx, const std::string& input_path,
                                                          const std::string& api_key,
                                                          const std::string& language, bool no_preprocess,
                                                          bool use_flac) {
  if (api_key.empty())
    return Fail("elevenlabs API key not set. Run 'quelvox setup' or export ELEVENLABS_API_KEY=...");

  auto prepared = PrepareTranscriptionFile(ctx, input_path, !no_preprocess, use_flac);
  if (!prepared) {
    return Fail(withAdvice("error preprocessing", prepared.error(),
                           "Check that ffmpeg is installed and the input file is a supported audio format."));
  }
  CleanupOnExit cleanup(prepared->cleanup);
  const std::string& path = prepared->path;

  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
  if (!file) {
    return Fail(withAdvice("error opening file", sysError("open", path, errno),
                           "Check that the file exists and is readable."));
  }
  auto content = readAll(file.get(), path);
  if (!content) return Fail(Wrap(content.error(), "error copying file content"));
  file.reset();

  HttpRequest req;
  req.method = "POST";
  req.url = ElevenLabsBaseURL() + "/v1/speech-to-text";
  req.headers.Set("xi-api-key", api_key);
  req.max_body_bytes = kMaxAnswerBytes;
  req.multipart = {
      {.name = "file",
       .value = std::move(*content),
       .filename = std::filesystem::path(path).filename().string(),
       .content_type = "application/octet-stream"},
      {.name = "model_id", .value = "scribe_v2"},
      {.name = "timestamps_granularity", .value = "word"},
      {.name = "language_code", .value = language.empty() ? "en" : language},
      {.name = "tag_audio_events", .value = "true"},
  };
  // A redirect would carry the key header to another host: a 3xx answer is an error status.
  HttpClient client({.timeout = kRequestLimit, .follow_redirects = false});
  auto res = client.Do(ctx, req);
  if (!res) {
    const char* what = res.error().has<BodyReadError>() ? "error reading response" : "error making request";
    return Fail(withAdvice(what, res.error(), "Check your network connection and try again."));
  }

  if (res->status != 200) {
    elevenLabsError err = mapElevenLabsError(res->status, redactKey(res->body, api_key));
    fmt::print(stderr, "[transcription] provider=elevenlabs level=error code={} reason={}\n", err.error_code,
               err.internal_reason);
    return Fail(err.ToError());
  }

  auto answer = decodeElevenLabsResponse(res->body);
  if (!answer) {
    return Fail(withAdvice("error parsing response", answer.error(),
                           "The provider returned unexpected data; try again or switch providers."));
  }
  TranscriptionResult result;
  result.provider = "elevenlabs";
  result.text = answer->text;
  result.words = buildElevenLabsWords(*answer);
  result.raw = WhisperResponse{result.text, result.words};
  return result;
}

}  // namespace quelvox
