/*
 * Turns the backend's job protocol into JSON text and back, and picks the content type for an
 * upload. The encoders write the prepare and start bodies; the decoders parse an answer into an
 * object and copy its members into a fresh struct, returned only when every read succeeded. The
 * upload id ties the steps together: it comes from the prepare answer and goes into the start
 * body, or into a repeated prepare while queued.
 */
#include "transcribe/quelvox_backend_wire.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_read.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quelvox {

namespace {

// Runs the member readers in order and stops at the first failure.
Status readWords(const nlohmann::json& obj, std::vector<Word>& out) {
  // A missing or null list leaves `out` as it is, which is empty for the fresh response of
  // decodeStatusResponse.
  const nlohmann::json* list = FindMember(obj, "words");
  if (list == nullptr || list->is_null()) return {};
  auto words = WordsFromJson(*list);
  if (!words) return Fail(words.error());
  // The backend's words have no AI reason; the pipeline's review fills it.
  for (Word& w : *words) w.ai_reason.clear();
  out = std::move(*words);
  return {};
}

}  // namespace

// Members are assigned in ascending byte order, and a new one must keep to it: "fileName" precedes
// "file_hash" because 'N' (0x4E) sorts below '_' (0x5F).
std::string encodePrepareRequest(const quelvoxPrepareRequest& r) {
  Json j;
  j["contentType"] = r.content_type;
  // An unknown duration (0) is left out, so the backend is not told of a song of no length.
  if (r.duration_seconds > 0) j["durationSeconds"] = r.duration_seconds;
  j["fileName"] = r.file_name;
  j["file_hash"] = r.file_hash;
  if (!r.resume_upload_id.empty()) j["resumeUploadId"] = r.resume_upload_id;
  j["sizeBytes"] = r.size_bytes;
  j["waitForCapacity"] = true;
  return EncodeJSON(j);
}

std::string encodeStartRequest(std::string_view language, std::string_view upload_id) {
  Json j;
  j["diarize"] = false;
  j["languageCode"] = language.empty() ? "en" : std::string(language);
  j["modelId"] = "scribe_v2";
  j["tagAudioEvents"] = true;
  j["uploadId"] = std::string(upload_id);
  return EncodeJSON(j);
}

Result<quelvoxPrepareResponse> decodePrepareResponse(std::string_view body) {
  auto doc = ParseJSONObject(body);
  if (!doc) return Fail(doc.error());
  quelvoxPrepareResponse r;
  const nlohmann::json& o = *doc;
  // The braced list runs all the readers before the loop starts, so with several bad members the
  // error is that of the first one in list order.
  for (auto s : {ReadMember(o, "uploadId", r.upload_id), ReadMember(o, "objectKey", r.object_key),
                 ReadMember(o, "uploadUrl", r.upload_url), ReadMember(o, "expiresAt", r.expires_at),
                 ReadMember(o, "contentType", r.content_type), ReadMember(o, "status", r.status)}) {
    if (!s) return Fail(s.error());
  }
  return r;
}

Result<quelvoxStartResponse> decodeStartResponse(std::string_view body) {
  auto doc = ParseJSONObject(body);
  if (!doc) return Fail(doc.error());
  quelvoxStartResponse r;
  const nlohmann::json& o = *doc;
  for (auto s :
       {ReadMember(o, "jobId", r.job_id), ReadMember(o, "status", r.status),
        ReadMember(o, "cached", r.cached), ReadMember(o, "providerState", r.provider_state),
        ReadMember(o, "requiresReview", r.requires_review), ReadMember(o, "retryAllowed", r.retry_allowed)}) {
    if (!s) return Fail(s.error());
  }
  return r;
}

Result<quelvoxStatusResponse> decodeStatusResponse(std::string_view body) {
  auto doc = ParseJSONObject(body);
  if (!doc) return Fail(doc.error());
  quelvoxStatusResponse r;
  const nlohmann::json& o = *doc;
  // A malformed word fails the whole answer, even when "resultText" was read well.
  for (auto s :
       {ReadMember(o, "status", r.status), ReadMember(o, "durationSeconds", r.duration_sec),
        ReadMember(o, "resultText", r.result_text), readWords(o, r.words),
        ReadMember(o, "errorMessage", r.error_message), ReadMember(o, "errorCode", r.error_code),
        ReadMember(o, "providerState", r.provider_state), ReadMember(o, "requiresReview", r.requires_review),
        ReadMember(o, "retryAllowed", r.retry_allowed)}) {
    if (!s) return Fail(s.error());
  }
  return r;
}

std::string contentTypeForPath(std::string_view path) {
  // Lower-casing first lets "Song.FLAC" match ".flac".
  std::string ext = AsciiLower(FileExtension(path));
  if (ext == ".ogg" || ext == ".opus") return "audio/ogg";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".aac") return "audio/aac";
  if (ext == ".m4a") return "audio/mp4";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".flac") return "audio/flac";
  return "application/octet-stream";
}

}  // namespace quelvox
