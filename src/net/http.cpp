/*
 * Turns transfer outcomes into responses or errors and hides credentials in text meant for
 * messages. HttpClient::Do hands a request to RunTransfer; an outcome other than kDone goes
 * through Failure, which picks the payload callers search for. A finished answer is returned
 * unless it is a same-origin redirect to follow, in which case Redirected derives the next request
 * and the loop runs again. Do changes no member, so exchanges share only the client's options.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <optional>

#include "base/gofmt.h"
#include "net/curl_init.h"
#include "net/transfer.h"

namespace quelvox {

namespace {

using net_internal::TransferOutcome;

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which bytes above 127 can be.
std::string AsciiLower(std::string_view s) {
  std::string out;
  for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "POST" -> "Post", as error messages name the method.
std::string MethodName(const std::string& method) {
  std::string out = AsciiLower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

Error Failure(const TransferOutcome& out, const std::string& prefix, const HttpRequest& req,
              const Context& ctx) {
  switch (out.kind) {
    case TransferOutcome::kCancelled:
      return Wrap(ctx.ErrOrCanceled(), prefix);
    case TransferOutcome::kOverCap:
      return Error::Typed(fmt::format("{}: response body exceeds {} bytes", prefix, req.max_body_bytes),
                          BodyReadError(out.response.status));
    case TransferOutcome::kUploadFailed:
      return Wrap(Error::Typed(out.detail, UploadReadError()), prefix);
    default:
      break;
  }
  // The cause is built before the headers are considered, so a timeout while reading the body
  // carries both payloads: BodyReadError on the outside and RequestTimeout further down the chain.
  Error cause =
      out.kind == TransferOutcome::kTimeout ? Error::Typed(out.detail, RequestTimeout()) : Error(out.detail);
  if (out.headers_done) {
    return Error::Typed(prefix + ": " + out.detail, BodyReadError(out.response.status), std::move(cause));
  }
  return Wrap(std::move(cause), prefix);
}

// The request that follows `status` from `req` to `location`, as browsers and libcurl make it.
HttpRequest Redirected(const HttpRequest& req, int status, const std::string& location) {
  HttpRequest next = req;
  next.url = location;
  // A HEAD stays a HEAD after 303, and a PUT stays a PUT after 301 or 302. 307 and 308 match
  // neither half, so method, body and form are carried over.
  bool to_get =
      (status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST");
  if (to_get) {
    next.method = "GET";
    next.body.clear();
    next.multipart.clear();
    // The field described the body just dropped; left in, it would go out with a GET that has
    // none.
    next.headers.Remove("Content-Type");
  }
  return next;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Gives nullopt unless the URL parses, has a scheme, host and port, and is http or https. All
// parts are lowercased so that Origin's plain equality ignores case.
std::optional<Origin> OriginOf(std::string_view url) {
  EnsureCurlInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    // libcurl allocated `text`, so it is copied first and then released with curl_free.
    std::string out = AsciiLower(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // With this flag an https URL without a port yields "443" and so equals one that spells the port
  // out.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  return Origin{*scheme, *host, *port};
}

}  // namespace

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  // Points at the caller's request first, which avoids a copy when nothing is redirected, and
  // later at the one held in `redirected`.
  const HttpRequest* current = &req;
  std::optional<HttpRequest> redirected;
  for (int followed = 0;; ++followed) {
    std::string prefix = MethodName(current->method) + " " + Quote(RedactURL(current->url));
    // A context that has already ended sends nothing.
    if (auto err = ctx.Err()) return Fail(Wrap(*err, prefix));
    TransferOutcome out = net_internal::RunTransfer(ctx, options_, *current);
    if (out.kind != TransferOutcome::kDone) return Fail(Failure(out, prefix, *current, ctx));
    // Under kAny libcurl has followed redirects inside the transfer, and under kNever a 3xx is the
    // answer, so this loop goes round for kSameOrigin alone.
    bool follow = options_.redirects == RedirectRule::kSameOrigin && IsRedirect(out.response.status) &&
                  !out.redirect_url.empty() && SameOrigin(current->url, out.redirect_url);
    if (!follow) return std::move(out.response);
    // Checked only once another redirect is due: with a limit of 10, the tenth is followed and an
    // eleventh fails. A limit of 0 fails on the first.
    if (followed == options_.max_redirects) {
      return Fail(fmt::format("{}: stopped after {} redirects", prefix, options_.max_redirects));
    }
    // From the second redirect on, `current` points into `redirected` itself. Redirected returns a
    // separate object before the assignment, so the source is still intact while it is read.
    redirected = Redirected(*current, out.response.status, out.redirect_url);
    current = &*redirected;
  }
}

const HttpClient& DefaultHttpClient() {
  static const HttpClient client;
  return client;
}

std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t host_start = scheme + 3;
  size_t authority_end = url.find_first_of("/?#", host_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  // Searching backwards from the end of the authority finds its last '@' and ignores any in the
  // path or query. An authority "u:p@q@h" thus becomes "u:xxxxx@h".
  auto at = url.rfind('@', authority_end);
  if (at == std::string_view::npos || at < host_start) return std::string(url);
  auto colon = url.find(':', host_start);
  // A colon after the '@' introduces the port, as in "u@h:80", so there is no password to mask.
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

bool SameOrigin(std::string_view a, std::string_view b) {
  auto origin_a = OriginOf(a);
  // The first test matters: two URLs that both fail to parse give two empty optionals, which would
  // compare equal.
  return origin_a && origin_a == OriginOf(b);
}

std::string RedactSecret(std::string_view text, std::string_view secret) {
  // An empty secret would match at every position without moving `at`, and the loop would never
  // end.
  if (secret.empty()) return std::string(text);
  std::string out;
  for (size_t at = 0;;) {
    size_t hit = text.find(secret, at);
    // Without a hit, `hit - at` is at least the length left, and substr clamps it to the rest of
    // the text.
    out += text.substr(at, hit - at);
    if (hit == std::string_view::npos) return out;
    out += "[redacted]";
    at = hit + secret.size();
  }
}

}  // namespace quelvox
