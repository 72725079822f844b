/*
 * Builds addresses, headers and clients for the backend and turns its error answers into typed
 * errors. parseQuelvoxErrorBody makes a quelvoxBackendError, ToError carries it as the payload of
 * an Error, and hasBackendCode looks it up there again, so callers can test for a refusal without
 * reading message text.
 */
#include "net/backend.h"

#include <fmt/format.h>

#include "base/json.h"
#include "net/base_url.h"

namespace quelvox {

namespace {

// A member as text: missing or null is "", a string its text, anything else its JSON text.
std::string MemberText(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return EncodeJSON(Json(*v));
}

}  // namespace

std::string BackendBaseURL(std::string_view configured) {
  return std::string(configured.empty() ? kDefaultBackendBaseURL : configured);
}

std::string BackendURL(std::string_view base_url, std::string_view path) {
  return TrimTrailingSlashes(base_url) + std::string(path);
}

void SetBackendKey(HttpHeaders& headers, std::string_view api_key) {
  headers.Set(std::string(kBackendKeyHeader), std::string(api_key));
}

HttpClient BackendHttpClient(std::chrono::milliseconds timeout) {
  HttpClient::Options opts;
  opts.timeout = timeout;
  opts.redirects = RedirectRule::kNever;
  return HttpClient(opts);
}

std::string quelvoxBackendError::Text() const { return code.empty() ? message : code + ": " + message; }

Error quelvoxBackendError::ToError() const { return Error::Typed(Text(), *this); }

quelvoxBackendError parseQuelvoxErrorBody(std::string_view operation, int status, std::string_view body) {
  std::string fallback = fmt::format("Quelvox {} failed ({}): {}", operation, status, body);
  auto parsed = ParseJSON(body);
  if (!parsed || !parsed->is_object()) return quelvoxBackendError(status, "", "", fallback);
  const nlohmann::json& obj = *parsed;
  std::string error = MemberText(obj, "error");
  std::string code = MemberText(obj, "code");
  std::string message = MemberText(obj, "message");
  // Only empty texts are filled, so top-level members win over nested ones.
  // {"error":{"code":"A","message":"m"}} gives code "A" and message "m", while `error` keeps the
  // JSON text of the whole object.
  if (const nlohmann::json* inner = FindMember(obj, "error"); inner != nullptr && inner->is_object()) {
    if (code.empty()) code = MemberText(*inner, "code");
    if (message.empty()) message = MemberText(*inner, "message");
  }
  // This has to run before `error` is moved from in the return below.
  if (message.empty()) message = !error.empty() ? error : fallback;
  return quelvoxBackendError(status, std::move(error), std::move(code), std::move(message));
}

bool hasBackendCode(const Error& err, std::string_view code) {
  const quelvoxBackendError* be = err.find<quelvoxBackendError>();
  if (be == nullptr) return false;
  // The "error" text counts as well, so a body of {"error":"SONG_TOO_LONG"} without a "code"
  // member still matches.
  return be->code == code || be->backend_error == code;
}

bool IsSongLimitRefusal(const Error& err) {
  return hasBackendCode(err, "SONG_TOO_LONG") || hasBackendCode(err, "SONG_DURATION_UNAVAILABLE");
}

}  // namespace quelvox
