#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "instrumental/remote.h"
#include "net/http.h"

// The instrumental service's wire forms, shared by the files of the client; not for use outside
// src/instrumental.
namespace quelvox::instrumental_wire {

// "<base without trailing slashes>/api/protected/instrumental/<endpoint>".
std::string EndpointURL(std::string_view base_url, std::string_view endpoint);

// `client` with redirects turned off (the separation requests and downloads never follow one).
HttpClient WithoutRedirects(const HttpClient& client);

Json RangesJSON(const std::vector<WordRange>& ranges);

// A word's status in a separation answer.
struct WordStatus {
  std::string status;  // "pending", "ready" or "failed"
};

// A piece as the service serves it: where it lies in the song and where to fetch it.
struct ServedPiece {
  InstrumentalPiece piece;
  std::string url;
};

// The answer of ensure, status and pieces, and of a failed refresh.
struct instrumentalResponse {
  std::string reason;
  std::string error;
  std::vector<WordStatus> words;
  std::vector<ServedPiece> pieces;
};

// Reads an answer leniently (unknown members ignored, key case ignored where the exact key is
// missing, null as absent). Fails on a body that is not a JSON object or a member of the wrong
// type.
Result<instrumentalResponse> DecodeResponse(std::string_view body);
Result<InstrumentalAvailability> DecodeAvailability(std::string_view body);

// The reason a failure answer maps to: by its "error" first, then by its status; "" when nothing
// maps.
std::string MapFailure(int status, const instrumentalResponse& answer);

}  // namespace quelvox::instrumental_wire
