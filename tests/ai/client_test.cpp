/*
 * Tests the AI client from URL building and HTTP error texts up to a whole Analyze call against a
 * local fake server. The fixture holds the server, the recording retry seams and a three-word
 * transcript, and Run hands them to Analyze with fixed instructions and candidate indexes. A test
 * first installs an answer with Handle or Script, then calls Run, then checks the result, the
 * requests the server saw and the waits that were recorded. Retry waits return at once, so the
 * rate-limit cases need no real delay.
 */
#include "ai/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/chat_server.h"
#include "ai/prompt.h"
#include "base/json.h"

namespace quelvox {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using testing::ChatAnswer;
using ::testing::ElementsAre;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using ::testing::StartsWith;

// Searched for in error messages and retry logs, which must not hold it, so it has to be a text
// that no ordinary message contains.
constexpr const char* kKey = "sk-secret-key-123";

// Outer blanks and trailing slashes go before the endpoint is added, so "/openai//" becomes
// "/openai/chat/completions" with a single slash. The check for an endpoint already in the path
// ignores case, but the spelling given is kept: "/V1/Chat/Completions" comes back unchanged.
TEST(ChatCompletionsURLTest, AppendsEndpointUnlessPathNamesIt) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080/v1/chat/completions"},
      {" https://api.example.com ", "https://api.example.com/chat/completions"},
      {"https://api.example.com/v1/chat/completions/", "https://api.example.com/v1/chat/completions"},
      {"HTTPS://api.example.com/V1/Chat/Completions", "HTTPS://api.example.com/V1/Chat/Completions"},
      {"http://user:pw@host:1/openai//", "http://user:pw@host:1/openai/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto url = ChatCompletionsURL(c.base);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, c.want);
  }
}

TEST(ChatCompletionsURLTest, RejectsMissingOrForeignSchemes) {
  const std::string no_scheme = "AI server URL must include a valid http or https scheme";
  struct Case {
    const char* base;
    std::string error;
  } cases[] = {
      {"", "AI server URL is required"},
      {" // ", "AI server URL is required"},
      {"api.example.com/v1", no_scheme},
      {"localhost:8080/v1", no_scheme},
      {"http:///v1", no_scheme},
      {"http://exa mple.com/v1", no_scheme},
      {"ftp://files.example.com/v1", "AI server URL must use http or https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto url = ChatCompletionsURL(c.base);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), c.error);
  }
}

// A complaint about context length in the body wins over the status: 500 with "maximum context"
// gets the context hint, not the "unavailable" one. The search ignores case. In the last case
// 16384 blanks push the complaint out of the searched part, so the hint falls back to the one for
// status 400.
TEST(ProviderErrorTest, HintsByContextComplaintThenStatus) {
  const std::string context_hint =
      "The transcript and instructions exceed this model's context limit. Choose a model with a larger "
      "context "
      "window or shorten the detection instructions. The transcript was not truncated.";
  struct Case {
    int status;
    std::string body;
    std::string hint;
  } cases[] = {
      {400, R"({"error":{"code":"Context_Length_Exceeded"}})", context_hint},
      {413, "Prompt is too long for this model", context_hint},
      {500, "exceeds the maximum context of 8k", context_hint},
      {401, "", "Check the AI API key and its access to the configured model in Settings."},
      {403, "", "Check the AI API key and its access to the configured model in Settings."},
      {402, "", "The AI provider requires credits or billing setup. Check your provider account."},
      {429, "",
       "The AI provider's rate or quota limit was reached. Check your provider account and retry later."},
      {404, "model not found", "Check the server URL and model, then try again."},
      {503, "", "The AI provider is unavailable. Try again later."},
      // Only the head of a long answer is searched.
      {400, std::string(16384, ' ') + "context length", "Check the server URL and model, then try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Error err = ProviderError(c.status, HttpHeaders(), c.body);
    EXPECT_EQ(err.message(), fmt::format("AI server returned HTTP {}. {}", c.status, c.hint));
    // The status is also attached as a typed value, so code can read it without parsing the
    // message.
    ASSERT_TRUE(err.has<HTTPStatus>());
    EXPECT_EQ(err.find<HTTPStatus>()->status, c.status);
  }
}

class AnalyzeTest : public ::testing::Test {
 protected:
  // The default model and the instructions carry outer blanks on purpose, so the request test also
  // proves they are trimmed. Candidate 9 lies outside the three-word transcript.
  Result<AnalysisResult> Run(const std::string& base, const std::string& model = " gpt-test ",
                             const std::string& key = kKey, const Context& ctx = Context::Background()) {
    return Analyze(ctx, nullptr, words_, {2, 9}, base, model, "  Flag slurs.  ", key, retry_.seams());
  }
  // Ends in a slash, so requests reach the handled path only when that slash is dropped before the
  // endpoint is added.
  std::string Base() const { return server_.url() + "/v1/"; }

  FakeServer server_;
  // The seams from retry_ point back to it, so it has to live as long as an Analyze call that uses
  // them.
  testing::RecordingRetrySeams retry_;
  // Index, text, start and end. The last valid index is 2, which makes an answer ending at 3 out
  // of range.
  std::vector<TranscriptWord> words_{{0, "you", 0, 0.3}, {1, "are", 0.3, 0.5}, {2, "damn", 0.5, 0.9}};
};

// The answer comes in a json fence with camel-case keys, so the test passes only if Analyze
// unwraps and reads it the way ParseResponse does.
TEST_F(AnalyzeTest, PostsTheChatRequestAndReturnsValidatedRanges) {
  server_.Handle(
      "POST", "/v1/chat/completions",
      ChatAnswer("```json\n{\"ranges\":[{\"startIndex\":2,\"endIndex\":2,\"reason\":\"mild curse\"}]}\n```"));
  // The line feed after the key must be gone before the key goes into the Authorization header,
  // since a header value cannot hold one.
  auto r = Run(Base(), " gpt-test ", std::string("  ") + kKey + "\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->reviewed);
  EXPECT_THAT(r->ranges, ElementsAre(FlaggedRange{2, 2, "mild curse"}));

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kKey);
  Json want;
  want["model"] = "gpt-test";
  want["messages"] = Json::array({Json{{"role", "system"}, {"content", buildSystemPrompt("Flag slurs.")}},
                                  Json{{"role", "user"}, {"content", buildUserPrompt(words_, {2, 9})}}});
  want["temperature"] = 0;
  want["max_tokens"] = 8192;
  want["reasoning_effort"] = "none";
  // Compares the encoded text, not parsed values, so an added member or another number form fails
  // here too.
  EXPECT_EQ(reqs[0].body, EncodeJSON(want));
}

// A key of blanks counts as no key: the header must be absent, not sent as "Bearer" with nothing
// after it.
TEST_F(AnalyzeTest, SendsNoAuthorizationWithoutKey) {
  server_.Handle("POST", "/v1/chat/completions", ChatAnswer(R"({"ranges":[]})"));
  auto r = Run(Base(), "m", "   ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ranges.empty());
  EXPECT_FALSE(server_.requests().at(0).headers.count("Authorization"));
}

// The request count at the end covers the three calls together: a blank model and a foreign scheme
// fail before anything is sent, and an empty transcript gives a finished review with no ranges.
TEST_F(AnalyzeTest, ChecksSettingsAndSkipsEmptyTranscriptWithoutRequest) {
  EXPECT_EQ(Run(Base(), "  ").error().message(), "AI model is required");
  EXPECT_EQ(Run("ftp://x", "m").error().message(), "AI server URL must use http or https");
  words_.clear();
  auto empty = Run(Base());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->reviewed);
  EXPECT_TRUE(empty->ranges.empty());
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(AnalyzeTest, RejectsIncompleteOrEmptyCompletions) {
  // Valid ranges on their own, so in the first three cases only the finish reason can cause the
  // rejection. A cut-off answer must not pass as a complete one.
  const std::string ranges = R"({"ranges":[{"start_index":0,"end_index":0,"reason":"x"}]})";
  struct Case {
    const char* name;
    FakeServer::Handler answer;
    std::string error;
  } cases[] = {
      {"length", ChatAnswer(ranges, "length"),
       "AI response exceeded the model's output limit; no findings were applied. Try a model with a larger "
       "output "
       "limit or shorter detection instructions"},
      {"null reason", ChatAnswer(ranges, std::nullopt),
       "AI response was incomplete (finish reason: missing)"},
      {"filtered", ChatAnswer(ranges, "content_filter"),
       "AI response was incomplete (finish reason: content_filter)"},
      {"blank content", ChatAnswer(" \n "), "AI response did not contain a completion"},
      {"no choices", Reply(200, R"({"choices":[]})"), "AI response did not contain a completion"},
      {"not JSON", Reply(200, "<html>gateway</html>", "text/html"), "decode AI response: "},
      {"bad answer", ChatAnswer("sure! here you go"), "AI response was not valid JSON: "},
      {"range past end", ChatAnswer(R"({"ranges":[{"start_index":0,"end_index":3,"reason":"x"}]})"),
       "AI response contained an invalid word range"},
      {"context length", Reply(400, R"({"error":{"message":"maximum context length is 4096 tokens"}})"),
       "AI server returned HTTP 400. The transcript and instructions exceed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle("POST", "/v1/chat/completions", c.answer);
    auto r = Run(Base());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
  }
}

TEST_F(AnalyzeTest, RetriesOneShortRateLimitOnly) {
  // The capture copies only the pointer, so retry_after must outlive the handler; the string
  // literals passed here do.
  auto busy = [](const char* retry_after) {
    return [=](const httplib::Request&, httplib::Response& res) {
      res.status = 429;
      res.set_header("Retry-After", retry_after);
      res.set_content(R"({"error":"slow down"})", "application/json");
    };
  };
  // Script answers successive requests in turn: the 429 first, then the empty range list.
  // "Retry-After: 2" must show up as one recorded wait of 2 s.
  server_.Script("POST", "/v1/chat/completions", {busy("2"), ChatAnswer(R"({"ranges":[]})")});
  ASSERT_TRUE(Run(Base()));
  EXPECT_THAT(retry_.sleeps, ElementsAre(2s));
  EXPECT_EQ(server_.request_count(), 2u);

  // A wait longer than 10 s is not taken; a second 429 is not retried again.
  for (const char* retry_after : {"60", "1"}) {
    SCOPED_TRACE(retry_after);
    retry_.sleeps.clear();
    server_.Handle("POST", "/v1/chat/completions", busy(retry_after));
    // The server counts requests over the whole test, so each pass compares with the count before
    // it: 2 at first, 3 after the "60" pass (no retry), 5 after the "1" pass (one retry).
    size_t before = server_.request_count();
    auto r = Run(Base());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("AI server returned HTTP 429. The AI provider's rate"));
    EXPECT_EQ(server_.request_count() - before, retry_after == std::string("60") ? 1u : 2u);
  }
  // The logs are not cleared between the runs, so this covers the lines of all three.
  for (const auto& line : retry_.logs)
    EXPECT_THAT(line, AllOf(StartsWith("[ai-review] "), Not(HasSubstr(kKey))));
}

TEST_F(AnalyzeTest, HangingServerEndsAtTheContextDeadline) {
  server_.Handle("POST", "/v1/chat/completions", server_.Hang());
  auto ctx = Context::Background().WithTimeout(200ms);
  auto started = std::chrono::steady_clock::now();
  auto r = Run(Base(), "m", kKey, ctx);
  ASSERT_FALSE(r);
  // The bound is far above the 200 ms deadline to allow for a slow machine, yet still shows that
  // the call does not wait for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_THAT(r.error().message(), StartsWith("AI request failed: "));
  // The typed error tells an expired deadline from other request failures, which share the same
  // message prefix.
  ASSERT_TRUE(r.error().has<Cancelled>());
  EXPECT_TRUE(r.error().find<Cancelled>()->deadline_exceeded);
}

TEST_F(AnalyzeTest, KeyNeverAppearsInErrors) {
  // Nothing listens on a just-released port; the key is (unwisely) part of the URL.
  int port;
  {
    // The inner scope destroys the server before Run is called and leaves only its port number.
    FakeServer gone;
    port = gone.port();
  }
  auto r = Run(fmt::format("http://127.0.0.1:{}/v1?key={}", port, kKey), "m", kKey);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), AllOf(StartsWith("AI request failed: "), Not(HasSubstr(kKey))));

  // Here the key comes back in the provider's own answer, so body text must not be copied into the
  // message.
  server_.Handle("POST", "/v1/chat/completions",
                 Reply(401, std::string(R"({"error":"bad key )") + kKey + "\"}"));
  auto denied = Run(Base());
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().message(), Not(HasSubstr(kKey)));
}

}  // namespace
}  // namespace quelvox
