/*
 * Asks a chat-completions server to review transcript words and turns its answer into flagged
 * ranges or a readable error. Analyze trims and checks its settings, builds the JSON body once and
 * hands Do a builder that makes the HTTP request from it. The response then passes through
 * interpret, which tests the status, unpacks the JSON envelope, accepts only a finished completion
 * and leaves its text to ParseResponse. Failures travel as Result errors, and a transport error
 * has the API key masked before it is returned.
 */
#include "ai/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "ai/prompt.h"
#include "ai/response.h"
#include "base/json.h"
#include "detect/text.h"
#include "net/http.h"
#include "net/retry.h"

namespace quelvox {
namespace {

using namespace std::chrono_literals;

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7f would be with a signed char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;
  std::string path;
};

// A minimal absolute-URL reader: scheme "://" authority path [?query] [#fragment]. Returns nullopt
// without a scheme or a host, or with control characters or spaces.
std::optional<ParsedURL> parseURL(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return std::nullopt;
  }
  std::string_view scheme = url.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  // This also turns away a host and port without a scheme: in "localhost:8080/v1" the text before
  // the colon passes as a scheme, but "8080/v1" does not start with "//".
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  // Drops any user info up to the last '@' before the port is cut. For "user:pw@host:8080" the
  // first colon would otherwise leave "user" as the host.
  std::string_view host =
      authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  // A bracketed IPv6 literal contains colons itself, so it is kept whole, including any port after
  // it.
  if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
  if (host.empty()) return std::nullopt;
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  path = path.substr(0, path.find_first_of("?#"));
  return ParsedURL{lower(scheme), std::string(host), std::string(path)};
}

// Whether the lower-cased answer complains about the model's context size.
bool mentionsContextLimit(const std::string& body) {
  for (const char* phrase : {"context_length", "context length", "context window", "maximum context",
                             "too many tokens", "prompt is too long"}) {
    if (body.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// The tests run from specific to general, so the order matters: 401, 402, 403 and 429 must be
// caught before the "below 500" line, which takes every other lower status, such as 404 or an
// unfollowed 302.
std::string statusHint(int status) {
  if (status == 401 || status == 403)
    return "Check the AI API key and its access to the configured model in Settings.";
  if (status == 402) return "The AI provider requires credits or billing setup. Check your provider account.";
  if (status == 429) {
    return "The AI provider's rate or quota limit was reached. Check your provider account and retry later.";
  }
  if (status < 500) return "Check the server URL and model, then try again.";
  return "The AI provider is unavailable. Try again later.";
}

std::string requestBody(std::string_view model, std::string_view instructions,
                        const std::vector<TranscriptWord>& words, const std::vector<int>& candidates) {
  Json req;
  req["model"] = model;
  req["messages"] = Json::array({
      Json{{"role", "system"}, {"content", buildSystemPrompt(instructions)}},
      Json{{"role", "user"}, {"content", buildUserPrompt(words, candidates)}},
  });
  req["temperature"] = 0;
  // An answer cut off by this cap should come back with finish reason "length", which interpret
  // rejects rather than applying half a list.
  req["max_tokens"] = 8192;
  req["reasoning_effort"] = "none";
  return EncodeJSON(req);
}

struct Completion {
  std::string content;
  // Empty when the field is absent or null, which interpret reports as "missing".
  std::optional<std::string> finish_reason;
};

// The first choice of a chat-completions answer; nullopt when there is none.
Result<std::optional<Completion>> decodeCompletion(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc) return Fail(doc.error());
  // A null document, like absent, null or empty choices, counts as "no completion" and not as a
  // decoding error; a value of the wrong type is an error.
  if (doc->is_null()) return std::nullopt;
  if (!doc->is_object()) return Fail(Error("answer must be a JSON object"));
  const auto* choices = FindMember(*doc, "choices");
  if (!choices || choices->is_null()) return std::nullopt;
  if (!choices->is_array()) return Fail(Error("choices must be an array"));
  if (choices->empty()) return std::nullopt;
  const auto& first = (*choices)[0];
  Completion c;
  // Gives empty content, which interpret reports just like a missing choice.
  if (first.is_null()) return c;
  if (!first.is_object()) return Fail(Error("choices[0] must be an object"));
  if (const auto* msg = FindMember(first, "message"); msg && !msg->is_null()) {
    if (!msg->is_object()) return Fail(Error("choices[0].message must be an object"));
    if (const auto* content = FindMember(*msg, "content"); content && !content->is_null()) {
      if (!content->is_string()) return Fail(Error("choices[0].message.content must be a string"));
      c.content = content->get<std::string>();
    }
  }
  if (const auto* reason = FindMember(first, "finish_reason"); reason && !reason->is_null()) {
    if (!reason->is_string()) return Fail(Error("choices[0].finish_reason must be a string"));
    c.finish_reason = reason->get<std::string>();
  }
  return c;
}

Result<AnalysisResult> interpret(const Response& res, int word_count) {
  if (res.status < 200 || res.status > 299) return Fail(ProviderError(res.status, res.header, res.body));
  auto completion = decodeCompletion(res.body);
  if (!completion) return Fail(Wrap(completion.error(), "decode AI response"));
  // Tested before the finish reason, so a blank answer is reported as having no completion even if
  // it ended with "length".
  if (!*completion || TrimUnicodeSpace((*completion)->content).empty()) {
    return Fail("AI response did not contain a completion");
  }
  const Completion& c = **completion;
  // Only "stop" lets the content through. Any other reason may mean partial text, and using it
  // would pass off an incomplete review as a full one.
  if (c.finish_reason == "stop") return ParseResponse(c.content, word_count);
  if (c.finish_reason == "length") {
    return Fail(
        "AI response exceeded the model's output limit; no findings were applied. Try a model with a larger "
        "output "
        "limit or shorter detection instructions");
  }
  return Fail(
      fmt::format("AI response was incomplete (finish reason: {})", c.finish_reason.value_or("missing")));
}

// `err` with every occurrence of the API key masked, for a key that found its way into a URL.
Error withoutSecret(Error err, std::string_view key) {
  // The empty-key test is needed because find on an empty string matches at position 0 in every
  // message.
  if (key.empty() || err.message().find(key) == std::string::npos) return err;
  std::string masked = RedactSecret(err.message(), key);
  return Error(std::move(masked), std::move(err));
}

}  // namespace

Result<std::string> ChatCompletionsURL(std::string_view base_url) {
  std::string_view url = TrimUnicodeSpace(base_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return Fail("AI server URL is required");
  auto parsed = parseURL(url);
  if (!parsed) return Fail("AI server URL must include a valid http or https scheme");
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return Fail("AI server URL must use http or https");
  std::string out(url);
  if (!lower(parsed->path).ends_with("/chat/completions")) out += "/chat/completions";
  return out;
}

Error ProviderError(int status, const HttpHeaders&, std::string_view body) {
  // Only the first 16384 bytes are searched, which bounds the work on a huge error page. A
  // context-limit phrase there outranks the status, so a 400 saying "maximum context" gets the
  // advice about context size. The body itself is never quoted in the message.
  std::string head = lower(body.substr(0, 16384));
  std::string hint =
      mentionsContextLimit(head)
          ? "The transcript and instructions exceed this model's context limit. Choose a model with a "
            "larger context window or shorten the detection instructions. The transcript was not "
            "truncated."
          : statusHint(status);
  return Error::Typed(fmt::format("AI server returned HTTP {}. {}", status, hint), HTTPStatus(status));
}

Result<AnalysisResult> Analyze(const Context& ctx, const HttpClient* client,
                               const std::vector<TranscriptWord>& words, const std::vector<int>& candidates,
                               std::string_view base_url, std::string_view model,
                               std::string_view instructions, std::string_view api_key,
                               const RetrySeams& retry) {
  base_url = TrimUnicodeSpace(base_url);
  model = TrimUnicodeSpace(model);
  instructions = TrimUnicodeSpace(instructions);
  api_key = TrimUnicodeSpace(api_key);
  if (model.empty()) return Fail("AI model is required");
  auto endpoint = ChatCompletionsURL(base_url);
  if (!endpoint) return Fail(endpoint.error());
  // Comes after the model and URL checks, so bad settings are reported even for an empty
  // transcript, which otherwise counts as reviewed without any request.
  if (words.empty()) return AnalysisResult{true, {}};

  std::string body = requestBody(model, instructions, words, candidates);
  std::string authorization = api_key.empty() ? "" : "Bearer " + std::string(api_key);
  // Captures locals by reference, so it must not outlive this call. It copies the body into each
  // request, leaving the original intact for another attempt.
  RequestBuilder build = [&]() -> Result<HttpRequest> {
    HttpRequest req;
    req.method = "POST";
    req.url = *endpoint;
    req.headers.Set("Content-Type", "application/json");
    if (!authorization.empty()) req.headers.Set("Authorization", authorization);
    req.body = body;
    return req;
  };
  RetryOptions opts;
  opts.label = "ai-review";
  opts.max_retries = 1;
  opts.max_delay = 10s;
  opts.max_total = 10s;
  opts.fail_fast_on_long_retry_after = true;
  opts.seams = retry;
  auto res = Do(ctx, client ? *client : DefaultHttpClient(), build, opts);
  // Masking comes after wrapping, so it covers the complete message.
  if (!res) return Fail(withoutSecret(Wrap(res.error(), "AI request failed"), api_key));
  return interpret(*res, static_cast<int>(words.size()));
}

}  // namespace quelvox
