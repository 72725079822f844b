/*
 * Sends one audio file to the speech-to-text service and turns the answer into a
 * TranscriptionResult. TranscribeAudioWithElevenLabs checks the key and lets WithPreparedAudio
 * hand the prepared file to send, which posts the form. A 200 body goes through
 * decodeElevenLabsResponse and then buildElevenLabsWords; other statuses go through
 * mapElevenLabsError. Redaction of the key is done in send, so the text that the mapping and
 * decoding functions produce is only as free of the key as what they were given. Nothing is kept
 * between calls.
 */
#include "transcribe/elevenlabs.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <filesystem>

#include "base/json.h"
#include "base/logger.h"
#include "net/base_url.h"
#include "net/http.h"
#include "transcribe/upload.h"

namespace quelvox {

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which UTF-8 bytes
// above 127 are where char is signed.
std::string lowerASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An absent or null member succeeds and leaves `out` untouched, so the default the caller put
// there stands and success does not prove the member was present.
Status readString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(fmt::format("field \"{}\" must be a string", key));
  out = v->get<std::string>();
  return {};
}

// Integers pass is_number too, so a time sent as 3 is read as 3.0.
Status readNumber(const nlohmann::json& obj, std::string_view key, double& out) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return Fail(fmt::format("field \"{}\" must be a number", key));
  out = v->get<double>();
  return {};
}

// Appends to `out` and stops at the first bad entry, leaving the earlier ones in place;
// decodeElevenLabsResponse drops the whole response in that case. The index in the message counts
// from 0.
Status readEntries(const nlohmann::json& obj, std::string_view key, std::vector<ElevenLabsEntry>& out) {
  const nlohmann::json* list = FindMember(obj, key);
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return Fail(fmt::format("field \"{}\" must be a list", key));
  for (size_t i = 0; i < list->size(); ++i) {
    const nlohmann::json& item = (*list)[i];
    ElevenLabsEntry e;
    // A null entry is kept as a default one. With neither type nor text it yields no word in
    // buildElevenLabsWords.
    if (!item.is_null()) {
      // Each step runs only while `ok` holds, so the member lookups never see a non-object and the
      // first failure is the one reported.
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

// The speech-to-text request for the prepared `audio`, and its answer turned into the result.
Result<TranscriptionResult> send(const Context& ctx, const PreparedAudio& audio, const std::string& api_key,
                                 const std::string& language, const UploadLimits& limits,
                                 const std::function<void(double)>& upload_fraction) {
  HttpHeaders headers;
  headers.Set("xi-api-key", api_key);
  // The audio is named by path, not loaded, so the file must exist until PostAudioForm returns.
  // Two fields shape what buildElevenLabsWords receives: word granularity asks for times per word,
  // and tag_audio_events asks for the "audio_event" entries.
  std::vector<MultipartPart> form = {
      {.name = "file",
       .file_path = audio.path,
       .filename = std::filesystem::path(audio.path).filename().string(),
       .content_type = "application/octet-stream"},
      {.name = "model_id", .value = "scribe_v2"},
      {.name = "timestamps_granularity", .value = "word"},
      {.name = "language_code", .value = language.empty() ? "en" : language},
      {.name = "tag_audio_events", .value = "true"},
  };
  auto res = PostAudioForm(ctx, ElevenLabsBaseURL() + "/v1/speech-to-text", std::move(headers),
                           std::move(form), limits, UploadFraction(upload_fraction));
  if (!res) {
    // Looked for before the transport cases, because a local file that cannot be read would
    // otherwise be reported with advice about the network.
    if (const Error* unread = res.error().findError<UploadReadError>())
      return Fail(Wrap(*unread, "error copying file content"));
    // BodyReadError separates an answer that broke off while being read from a request that got no
    // answer.
    const char* what = res.error().has<BodyReadError>() ? "error reading response" : "error making request";
    return Fail(WithAdvice(what, res.error(), "Check your network connection and try again."));
  }

  if (res->status != 200) {
    // The service may echo the key; it never reaches the log line or the error.
    elevenLabsError err = mapElevenLabsError(res->status, RedactSecret(res->body, api_key));
    // The answer's body is written to this line only; the message of the returned error is the
    // short text, such as "[009] Service temporarily busy" for a 429.
    Diagnostic(fmt::format("[transcription] provider=elevenlabs level=error code={} reason={}",
                           err.error_code, err.internal_reason));
    return Fail(err.ToError());
  }

  auto answer = decodeElevenLabsResponse(res->body);
  if (!answer) {
    // The decoder may quote the answer, which may echo the key.
    Error quoted(RedactSecret(answer.error().message(), api_key));
    return Fail(WithAdvice("error parsing response", quoted,
                           "The provider returned unexpected data; try again or switch providers."));
  }
  TranscriptionResult result;
  result.provider = "elevenlabs";
  result.text = answer->text;
  result.words = buildElevenLabsWords(*answer);
  // Copied from the result's own fields, so the raw response cannot differ from the text and words
  // beside it.
  result.raw = WhisperResponse{result.text, result.words};
  return result;
}

}  // namespace

// Statuses that share code "001", such as 401 and 500, can still be told apart by the status
// stored in the payload.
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
  // A body of literal null counts as an empty answer: the transcription then succeeds with no text
  // and no words.
  if (doc->is_null()) return r;
  if (!doc->is_object()) return Fail("the answer is not a JSON object");
  Status ok = readString(*doc, "text", r.text);
  if (ok) ok = readEntries(*doc, "chunks", r.chunks);
  if (ok) ok = readEntries(*doc, "words", r.words);
  if (!ok) return Fail(ok.error());
  return r;
}

// The two lists are joined as they come, without sorting by time or matching entries against each
// other, so an entry present in both gives two words.
std::vector<Word> buildElevenLabsWords(const ElevenLabsTranscriptResponse& response) {
  std::vector<Word> out;
  for (const auto* list : {&response.chunks, &response.words}) {
    for (const ElevenLabsEntry& e : *list) {
      std::string type = lowerASCII(e.type);
      // Type "Word" matches after lowering, and an untyped entry with text "hi" counts as a word.
      // A "spacing" entry with text " " matches neither branch and is dropped.
      if (type == "word" || (type.empty() && !e.text.empty())) {
        out.push_back(Word{.word = e.text, .start = e.start, .end = e.end, .confidence = 1.0});
      } else if (type == "audio_event") {
        // An entry with text "laughter" becomes the word "[laughter]", so it stays distinguishable
        // from speech and is flagged for a person to check.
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

Result<TranscriptionResult> TranscribeAudioWithElevenLabs(
    const Context& ctx, const std::string& input_path, const std::string& api_key,
    const std::string& language, bool no_preprocess, bool use_flac, const UploadLimits& limits,
    const std::function<void(double)>& upload_fraction) {
  // Checked before the audio is prepared, so a missing key costs no conversion.
  if (api_key.empty())
    return Fail("elevenlabs API key not set. Run 'quelvox setup' or export ELEVENLABS_API_KEY=...");
  // The whole exchange has to happen inside the callback, since a temporary intermediate is
  // removed once WithPreparedAudio is done with it.
  return WithPreparedAudio(ctx, input_path, no_preprocess, use_flac, [&](const PreparedAudio& audio) {
    return send(ctx, audio, api_key, language, limits, upload_fraction);
  });
}

}  // namespace quelvox
