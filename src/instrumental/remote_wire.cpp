/*
 * Translates between the instrumental service's JSON and the client's types, and prepares the
 * addresses and redirect-free clients for its requests. Both decoders parse the body to an object,
 * then pull out each field with a typed reader; the first error ends the decode and discards what
 * was read. Failed answers go on to MapFailure(), which picks the reason the client reports. No
 * state is kept between calls.
 */
#include "instrumental/remote_wire.h"

#include <fmt/format.h>

#include <cmath>

#include "net/backend.h"

namespace quelvox::instrumental_wire {
namespace {

using nlohmann::json;

// The member `key` of `obj`, or nullptr when it is absent or null (both leave the field zero).
const json* member(const json& obj, std::string_view key) {
  const json* v = FindMember(obj, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

Error wrongType(std::string_view key, std::string_view want) {
  return Error(fmt::format("\"{}\": expected {}", key, want));
}

// Like the other readers, succeeds without touching `out` when the member is absent or null, so
// the value set before the call acts as the default. Only a present value of another type is an
// error.
Status readBool(const json& obj, std::string_view key, bool& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Fail(wrongType(key, "a boolean"));
  out = v->get<bool>();
  return {};
}

Status readInt(const json& obj, std::string_view key, int64_t& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  // Accepts 5 but not 5.0, which the JSON library holds as a floating-point number.
  if (!v->is_number_integer()) return Fail(wrongType(key, "an integer"));
  out = v->get<int64_t>();
  return {};
}

Status readString(const json& obj, std::string_view key, std::string& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(wrongType(key, "a string"));
  out = v->get<std::string>();
  return {};
}

Status readNumber(const json& obj, std::string_view key, double& out) {
  const json* v = member(obj, key);
  if (v == nullptr) return {};
  // Accepts integers as well as fractions, so a time sent as 12 reads as 12.0.
  if (!v->is_number()) return Fail(wrongType(key, "a number"));
  out = v->get<double>();
  return {};
}

Result<json> parseObject(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return Fail(parsed.error());
  // Valid JSON such as an array or a bare string is refused here, because the member lookups that
  // follow need an object.
  if (!parsed->is_object()) return Fail("expected a JSON object");
  return std::move(*parsed);
}

// Checks types only. The order of the times is tested later in Job::download(), and a missing
// `url` stays empty until the download rejects it.
Result<ServedPiece> readPiece(const json& v) {
  if (!v.is_object()) return Fail("\"pieces\": expected objects");
  ServedPiece p;
  // All six reads run before the loop looks at them; the first failure in this order is the one
  // reported.
  for (auto s : {readString(v, "file", p.piece.file), readNumber(v, "pieceStart", p.piece.piece_start),
                 readNumber(v, "pieceEnd", p.piece.piece_end), readNumber(v, "coreStart", p.piece.core_start),
                 readNumber(v, "coreEnd", p.piece.core_end), readString(v, "url", p.url)}) {
    if (!s) return Fail(s.error());
  }
  return p;
}

}  // namespace

std::string EndpointURL(std::string_view base_url, std::string_view endpoint) {
  return BackendURL(BackendBaseURL(base_url), "/api/protected/instrumental/" + std::string(endpoint));
}

// Builds a new client from copied options, so `client` keeps its own redirect rule.
HttpClient WithoutRedirects(const HttpClient& client) {
  HttpClient::Options opts = client.options();
  opts.redirects = RedirectRule::kNever;
  return HttpClient(opts);
}

Json RangesJSON(const std::vector<WordRange>& ranges) {
  // Starts as an array so that an empty list is sent as [] rather than null.
  Json out = Json::array();
  for (const auto& r : ranges) out.push_back(Json{{"start", r.start}, {"end", r.end}});
  return out;
}

// An absent list decodes as empty, not as an error; Job::request() is what compares the word count
// with the number requested.
Result<instrumentalResponse> DecodeResponse(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return Fail(obj.error());
  instrumentalResponse r;
  for (auto s : {readString(*obj, "reason", r.reason), readString(*obj, "error", r.error)}) {
    if (!s) return Fail(s.error());
  }
  if (const json* words = member(*obj, "words")) {
    if (!words->is_array()) return Fail(wrongType("words", "an array"));
    for (const auto& w : *words) {
      WordStatus status;
      // A null entry still adds a word with an empty status, keeping the count and positions in
      // step with the request. A null piece, by contrast, fails the decode.
      if (!w.is_null()) {
        if (!w.is_object()) return Fail("\"words\": expected objects");
        if (auto s = readString(w, "status", status.status); !s) return Fail(s.error());
      }
      r.words.push_back(std::move(status));
    }
  }
  if (const json* pieces = member(*obj, "pieces")) {
    if (!pieces->is_array()) return Fail(wrongType("pieces", "an array"));
    for (const auto& v : *pieces) {
      auto p = readPiece(v);
      if (!p) return Fail(p.error());
      r.pieces.push_back(std::move(*p));
    }
  }
  return r;
}

Result<InstrumentalAvailability> DecodeAvailability(std::string_view body) {
  auto obj = parseObject(body);
  if (!obj) return Fail(obj.error());
  InstrumentalAvailability a;
  // The two optional fields are read into plain locals first, since the readers cannot tell a
  // missing value from a zero one.
  int64_t estimated = 0;
  bool free_pool = false;
  for (auto s :
       {readBool(*obj, "editorSessions", a.editor_sessions), readBool(*obj, "enabled", a.enabled),
        readBool(*obj, "planAllowed", a.plan_allowed), readBool(*obj, "fairUseCapHit", a.fair_use_cap_hit),
        readBool(*obj, "allowed", a.allowed), readInt(*obj, "wordLimit", a.word_limit),
        readInt(*obj, "creditsRemaining", a.credits_remaining), readInt(*obj, "estimatedCredits", estimated),
        readString(*obj, "reason", a.reason), readBool(*obj, "freePoolEmpty", free_pool)}) {
    if (!s) return Fail(s.error());
  }
  // Looks the member up again: a sent 0 gives an estimate of 0, while null or absence leaves it
  // unset. The preflight depends on that difference.
  if (member(*obj, "estimatedCredits")) a.estimated_credits = estimated;
  if (member(*obj, "freePoolEmpty")) a.free_pool_empty = free_pool;
  return a;
}

// The error word outranks the status: a 403 with "instrumental_requires_upload" is a stale upload,
// which lets Job::run() refresh and try again, while a bare 403 means not eligible.
std::string MapFailure(int status, const instrumentalResponse& answer) {
  const std::string& e = answer.error;
  if (e == "word-limit") return std::string(kReasonWordLimit);
  if (e == "source-too-large") return std::string(kReasonSourceTooLarge);
  if (e == "instrumental_disabled") return std::string(kReasonDisabled);
  if (e == "instrumental_cap_reached" || e == "instrumental_not_allowed")
    return std::string(kReasonNotEligible);
  if (e == "instrumental_requires_upload") return std::string(kReasonStaleUpload);
  switch (status) {
    case 401:
    case 403:
      return std::string(kReasonNotEligible);
    case 402:
      return std::string(kReasonInsufficientCredits);
    case 408:
    case 504:
      return std::string(kReasonTimeout);
    case 413:
      return std::string(kReasonSourceTooLarge);
    default:
      // Leaves the choice to the caller: Job::request() goes on to its own checks, and the refresh
      // reports a stale upload.
      return "";
  }
}

}  // namespace quelvox::instrumental_wire
