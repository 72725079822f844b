#include "net/http.h"

#include <fmt/format.h>

#include <cctype>

#include "base/gofmt.h"
#include "net/transfer.h"

namespace quelvox {

namespace {

using net_internal::TransferOutcome;

// "POST" -> "Post", as error messages name the method.
std::string MethodName(const std::string& method) {
  std::string out;
  for (char c : method) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

Error Failure(const TransferOutcome& out, const std::string& prefix, const HttpRequest& req,
              const Context& ctx) {
  switch (out.kind) {
    case TransferOutcome::kCancelled:
      return Wrap(ctx.Err().value_or(Error::Typed("context canceled", Cancelled(false))), prefix);
    case TransferOutcome::kOverCap:
      return Error::Typed(fmt::format("{}: response body exceeds {} bytes", prefix, req.max_body_bytes),
                          BodyReadError(out.response.status));
    default:
      break;
  }
  Error cause =
      out.kind == TransferOutcome::kTimeout ? Error::Typed(out.detail, RequestTimeout()) : Error(out.detail);
  if (out.headers_done) {
    return Error::Typed(prefix + ": " + out.detail, BodyReadError(out.response.status), std::move(cause));
  }
  return Wrap(std::move(cause), prefix);
}

}  // namespace

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  std::string prefix = MethodName(req.method) + " " + Quote(RedactURL(req.url));
  // A context that has already ended sends nothing.
  if (auto err = ctx.Err()) return Fail(Wrap(*err, prefix));
  TransferOutcome out = net_internal::RunTransfer(ctx, options_, req);
  if (out.kind == TransferOutcome::kDone) return std::move(out.response);
  return Fail(Failure(out, prefix, req, ctx));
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
  auto at = url.rfind('@', authority_end);
  if (at == std::string_view::npos || at < host_start) return std::string(url);
  auto colon = url.find(':', host_start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

}  // namespace quelvox
