#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "words/word.h"

namespace quelvox {

// The JSON bodies of the backend's transcription job protocol (prepare, start, status) and the
// content type an upload is announced with. Pure functions, no I/O.

// What a prepare request asks for.
struct quelvoxPrepareRequest {
  std::string content_type;
  double duration_seconds = 0;   // sent only when above 0
  std::string file_name;         // last path element of the prepared file
  std::string file_hash;         // SHA-256 of the prepared file, lower-case hex
  std::string resume_upload_id;  // sent only when not empty: the upload id of a "queued" answer
  int64_t size_bytes = 0;
};

// {"contentType","durationSeconds"?,"fileName","file_hash","resumeUploadId"?,"sizeBytes",
// "waitForCapacity":true}: the keys in ascending order, as the backend signs them.
std::string encodePrepareRequest(const quelvoxPrepareRequest& r);

// A prepare answer. `status` is "queued" while the backend waits for capacity; "uploadUrl" is
// then usually empty.
struct quelvoxPrepareResponse {
  std::string upload_id;
  std::string object_key;    // not used
  std::string upload_url;    // the pre-signed address of the upload
  std::string expires_at;    // not used
  std::string content_type;  // sent back as the upload's Content-Type
  std::string status;
};

// {"diarize":false,"languageCode":<language, "" sends "en">,"modelId":"scribe_v2",
// "tagAudioEvents":true,"uploadId":<upload_id>}.
std::string encodeStartRequest(std::string_view language, std::string_view upload_id);

struct quelvoxStartResponse {
  std::string job_id;  // the only member used
  std::string status;
  bool cached = false;
  std::string provider_state;
  bool requires_review = false;
  bool retry_allowed = false;
};

// A status answer: "queued", "completed", "failed", or any other value while the job works.
struct quelvoxStatusResponse {
  std::string status;
  double duration_sec = 0;
  std::string result_text;
  std::vector<Word> words;  // text, times, confidence, action, review flag and reason
  std::string error_message;
  std::string error_code;
  std::string provider_state;  // not used
  bool requires_review = false;
  bool retry_allowed = false;  // not used
};

// The decoders read leniently (unknown keys ignored, key case ignored when the exact key is
// missing, null counts as absent) and fail on text that is not a JSON object or a listed member of
// the wrong type ("field "<key>" must be a string", "word 3: ...").
Result<quelvoxPrepareResponse> decodePrepareResponse(std::string_view body);
Result<quelvoxStartResponse> decodeStartResponse(std::string_view body);
Result<quelvoxStatusResponse> decodeStatusResponse(std::string_view body);

// The content type of a prepared file by its extension (the last "." of its last path element,
// compared in lower case): .ogg and .opus "audio/ogg", .wav "audio/wav", .aac "audio/aac", .m4a
// "audio/mp4", .mp3 "audio/mpeg", .flac "audio/flac", anything else "application/octet-stream".
std::string contentTypeForPath(std::string_view path);

}  // namespace quelvox
