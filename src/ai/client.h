#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/analysis.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "net/retry.h"

namespace quelvox {

// The AI review client: asks an OpenAI-compatible chat-completions server which words of a
// transcript should be cleaned.

// The chat-completions endpoint of `base_url` (trimmed of white space and trailing "/"): the URL
// itself when its path already ends with "/chat/completions" (any case), else the URL with
// "/chat/completions" appended. Fails with "AI server URL is required", "AI server URL must
// include a valid http or https scheme" (no scheme or no host) or "AI server URL must use http or
// https".
Result<std::string> ChatCompletionsURL(std::string_view base_url);

// The error of a non-2xx answer: "AI server returned HTTP <status>. <hint>", the hint chosen by a
// context-length complaint in the first 16384 bytes of the body, else by the status. Carries an
// HTTPStatus payload. Never contains the body itself.
Error ProviderError(int status, const HttpHeaders& headers, std::string_view body);

// Sends the indexed transcript, the database candidate indexes (hints) and the detection policy
// to the model and returns its validated ranges. `client` null means the process-wide default
// client (no time limit of its own: bound the call with `ctx`). Settings are trimmed first. No
// words: a reviewed empty result without any request. One retry at most, only after a 429 whose
// Retry-After fits in 10 s. Fails with "AI model is required", the errors of ChatCompletionsURL,
// "AI request failed: <cause>" (transport, context end; a Cancelled payload stays reachable),
// ProviderError, "decode AI response: <cause>", "AI response did not contain a completion", the
// output-limit message for finish reason "length", "AI response was incomplete (finish reason:
// <reason or missing>)", or the errors of ParseResponse. The API key is sent only in the
// Authorization header and never appears in an error message. The wait before the retry and its
// "[ai-review] server busy ..." line go through `retry` (the real clock and Diagnostic by default).
Result<AnalysisResult> Analyze(const Context& ctx, const HttpClient* client,
                               const std::vector<TranscriptWord>& words, const std::vector<int>& candidates,
                               std::string_view base_url, std::string_view model,
                               std::string_view instructions, std::string_view api_key,
                               const RetrySeams& retry = {});

}  // namespace quelvox
