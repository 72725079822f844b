#pragma once

#include <string>

#include "base/context.h"
#include "net/http.h"

// The libcurl mechanics behind HttpClient::Do; not for use outside src/net.
namespace quelvox::net_internal {

struct TransferOutcome {
  enum Kind { kDone, kCancelled, kTimeout, kOverCap, kUploadFailed, kFailed } kind = kFailed;
  bool headers_done = false;  // the final answer's headers were complete
  std::string detail;         // why it failed, in libcurl's words (kUploadFailed: "read <path>: <why>")
  HttpResponse response;      // status and headers as far as they arrived; the body when kDone
  std::string redirect_url;   // kDone with a redirect that was not followed: where it points, resolved
};

// Runs one exchange. Files of multipart parts must have been checked by the caller; a file that
// fails to open here gives kFailed with the reason in `detail`.
TransferOutcome RunTransfer(const Context& ctx, const HttpClient::Options& options, const HttpRequest& req);

}  // namespace quelvox::net_internal
