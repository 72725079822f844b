#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quelvox {

// Header fields in the order they were added or received. Names compare case-insensitively.
class HttpHeaders {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  // Drops every field of that name.
  void Remove(std::string_view name);
  // The first value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One part of a multipart/form-data body: a field held in memory, or a file streamed from disk
// while the request is sent (never loaded whole).
struct MultipartPart {
  std::string name;
  std::string value;         // the field's content, when file_path is empty
  std::string file_path;     // a file to stream as the part's content
  std::string filename;      // filename given in the form; for a file part defaults to its base name
  std::string content_type;  // "" sends none (a file part then gets application/octet-stream)
};

// Told how many bytes of a request's body have been sent and the body's size (0 when unknown).
using TransferProgress = std::function<void(int64_t sent, int64_t total)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Sent as is. POST, PUT and PATCH send it even when empty (Content-Length: 0). No Content-Type
  // is added: set one in `headers`.
  std::string body;
  // When not empty, the body is a multipart/form-data form of these parts, in this order, and
  // `body` is ignored. The Content-Type with its boundary is set by the client.
  std::vector<MultipartPart> multipart;
  // The most body bytes read; 0 means no cap. A longer answer fails with a BodyReadError, or
  // with truncate_at_cap keeps its first max_body_bytes bytes and succeeds.
  int64_t max_body_bytes = 0;
  bool truncate_at_cap = false;
  // Called on the thread of Do while the body is being sent, as often as libcurl reports progress
  // (a few times a second at most, with a known total only). May be empty.
  TransferProgress on_upload;
};

// The final answer (after redirects, when they are followed). The body is read completely.
struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// Error payloads of HttpClient::Do, found with Error::find<T>().

// The answer's headers arrived but its body could not be read completely (the connection broke
// off, the time limit passed while reading, or the body exceeded the cap). Lets callers tell a
// broken-off answer from a failed request.
struct BodyReadError : ErrorPayload {
  explicit BodyReadError(int s) : status(s) {}
  int status;  // the status of the answer whose body failed
};

// The client's own time limit (or connect time-out) ran out. A context deadline carries
// Cancelled instead.
struct RequestTimeout : ErrorPayload {};

// A file of a multipart part could not be read while it was being sent ("read <path>: <why>").
struct UploadReadError : ErrorPayload {};

// Which redirect answers (301, 302, 303, 307, 308 with a Location) HttpClient follows. A redirect
// that is not followed comes back as the answer, a 3xx status like any other.
enum class RedirectRule {
  kNever,
  // Only a redirect to the request's own origin (SameOrigin), so that a key in the request's
  // headers never reaches another server: the rule for every request that carries an API key.
  // 307 and 308 repeat the request (a form's files are read again from disk); 303, and 301 or
  // 302 after a POST, continue with a GET without body.
  kSameOrigin,
  // Every redirect. libcurl sends an Authorization header to the first host only; other headers
  // go along.
  kAny,
};

// An HTTP/HTTPS client over libcurl. A value is cheap to copy, keeps no connection state and may
// be used from many threads at once; every Do is one independent exchange, never retried.
class HttpClient {
 public:
  // The limits of one exchange. Every exchange has a deadline and a stall limit by default, so that
  // no server can hold a run for ever; a caller with a shorter bound passes it here or in the
  // context.
  struct Options {
    // Limit of a whole exchange: connecting, sending, waiting and reading the answer. 0 = none
    // (the context alone bounds it).
    std::chrono::milliseconds timeout{std::chrono::minutes(10)};
    // Limit of connecting alone (also within `timeout`). 0 = none.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    RedirectRule redirects = RedirectRule::kAny;
    // The most redirects followed in one exchange; one more fails the exchange.
    int max_redirects = 10;
    std::string user_agent = "quelvox";
    // The low-speed limit: while the request is being sent, or the answer read, a spell of
    // `low_speed_time` in which fewer than `low_speed_limit` bytes per second moved ends the
    // exchange as stalled (a RequestTimeout). The wait between the last byte of the request and
    // the first byte of the answer is not a stall: a server may work long before it answers (a
    // transcription takes minutes); `timeout` bounds that wait. A low_speed_time of 0 turns the
    // check off.
    int64_t low_speed_limit = 1;
    std::chrono::milliseconds low_speed_time{std::chrono::seconds(60)};
  };

  HttpClient() = default;
  explicit HttpClient(Options options) : options_(std::move(options)) {}

  // Sends `req` and reads the whole answer. Any HTTP status is a response, not an error.
  // Fails, never throws, with:
  //  - a transport failure: "<Method> \"<url>\": <reason>" (a password in the URL is masked),
  //    with a RequestTimeout payload in the chain when the client's limit ran out, also for a
  //    stalled transfer: "<Method> \"<url>\": transfer stalled while sending the request" (or
  //    "... while reading the answer") ": under <n> bytes/s for <t> ms";
  //  - the context ending before the exchange completes, also while the server is silent:
  //    "<Method> \"<url>\": context canceled" (or "... deadline exceeded") with a Cancelled
  //    payload, within about 100 ms of the cancel;
  //  - a body that broke off or exceeded the cap: a BodyReadError payload;
  //  - a file of a multipart part that cannot be opened: "<Method> \"<url>\": open <path>: <why>",
  //    or read while sending: "<Method> \"<url>\": read <path>: <why>" with an UploadReadError;
  //  - more than max_redirects redirects: "<Method> \"<url>\": stopped after <n> redirects".
  // After a followed redirect the messages name the URL of the request that failed.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// The process-wide client with the default Options, following redirects.
const HttpClient& DefaultHttpClient();

// The URL as it may appear in messages: a password in its user part becomes "xxxxx".
std::string RedactURL(std::string_view url);

// Whether two absolute http(s) URLs have the same scheme, host (ignoring case) and port (the
// scheme's default when none is written). A URL that does not parse has no origin in common with
// anything.
bool SameOrigin(std::string_view a, std::string_view b);

// `text` with every occurrence of `secret` replaced by "[redacted]"; an empty secret changes
// nothing. The one scrubber for text that may hold an API key: an answer a server echoed, a
// decoder's complaint quoting it, a message naming a URL that carries the key.
std::string RedactSecret(std::string_view text, std::string_view secret);

}  // namespace quelvox
