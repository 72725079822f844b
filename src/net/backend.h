#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/backend_url.h"
#include "base/error.h"
#include "net/http.h"

namespace quelvox {

// What every caller of the product's backend shares: base URL, key header, error body and the
// error value.

// The backend's built-in base URL, used when the configuration sets none.
inline constexpr std::string_view kDefaultBackendBaseURL = kDefaultQuelvoxAPIBaseURL;

// The header that carries the backend API key. Only the public word listing and uploads to
// pre-signed URLs are sent without it.
inline constexpr std::string_view kBackendKeyHeader = "X-API-Key";

// `configured`, or kDefaultBackendBaseURL when it is empty; returned as is (not trimmed).
std::string BackendBaseURL(std::string_view configured);

// The address of `path` (which begins with "/") for the word-list, limits and instrumental calls:
// trailing "/" of `base_url` are removed first.
std::string BackendURL(std::string_view base_url, std::string_view path);

// Sets the X-API-Key header to `api_key`. The key never appears in a message or log line.
void SetBackendKey(HttpHeaders& headers, std::string_view api_key);

// A client for the transcription, limits and instrumental calls: a 3xx answer is returned as it
// is (counted as an error status by the caller), `timeout` limits each exchange (0 = none).
HttpClient BackendHttpClient(std::chrono::milliseconds timeout);

// The backend's error value, as a payload of Error. It is an HTTPStatus (status 0 for job failures),
// so statusCodeOf, IsAuthError and IsRetryable find it anywhere in a wrapped chain.
struct quelvoxBackendError : HTTPStatus {
  quelvoxBackendError() : HTTPStatus(0) {}
  quelvoxBackendError(int status_code, std::string backend_error, std::string code, std::string message)
      : HTTPStatus(status_code),
        backend_error(std::move(backend_error)),
        code(std::move(code)),
        message(std::move(message)) {}

  std::string backend_error;  // the body's "error" text
  std::string code;           // the backend code, such as "SONG_TOO_LONG"
  std::string message;

  // The HTTP status (the StatusCode of the value); 0 for job failures.
  int status_code() const { return status; }
  int HTTPStatusCode() const { return status; }
  // code + ": " + message when code is not empty, else message.
  std::string Text() const;
  // An Error with this payload whose message is Text().
  Error ToError() const;
};

// Reads an error answer of the backend. A body that is not a JSON object gives
// message "Quelvox <operation> failed (<status>): <body>" and empty texts. Otherwise "error", "code"
// and "message" are read (missing or null is empty, a string its text, anything else its JSON
// text); when "error" is an object its "code" and "message" fill a missing code or message. The
// message falls back to the "error" text, then to the text above. Never fails.
quelvoxBackendError parseQuelvoxErrorBody(std::string_view operation, int status, std::string_view body);

// Whether the first quelvoxBackendError in the chain has `code` as its code, or else as its
// "error" text.
bool hasBackendCode(const Error& err, std::string_view code);

// A song-length refusal: a backend code "SONG_TOO_LONG" or "SONG_DURATION_UNAVAILABLE" anywhere in
// the chain. Refusals are neither retryable nor authentication errors. (Declared here rather than
// beside the song-length limit so that IsRetryable, in this library, can use it.)
bool IsSongLimitRefusal(const Error& err);

}  // namespace quelvox
