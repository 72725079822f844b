/*
 * Checks the helpers for calls to the backend: building addresses, setting the key header, turning
 * error bodies into quelvoxBackendError and classifying the resulting errors. The first three
 * tests work on plain values without a server. The last sends requests through BackendHttpClient
 * to local fake servers that redirect, refuse, send garbage or never answer, and puts some of the
 * replies through parseQuelvoxErrorBody.
 */
#include "net/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/retry.h"
#include "support/fake_server.h"

namespace quelvox {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;

TEST(BackendTest, BaseURLAndPaths) {
  EXPECT_EQ(BackendBaseURL(""), kDefaultBackendBaseURL);
  EXPECT_EQ(BackendBaseURL("http://h:1/base/"), "http://h:1/base/");
  // The slashes at the end of the base are removed here, however many there are, so that just one
  // stands before the path. BackendBaseURL above leaves its argument as given.
  EXPECT_EQ(BackendURL("http://h:1/base//", "/api/protected/limits"), "http://h:1/base/api/protected/limits");
  HttpHeaders h;
  h.Add("x-api-key", "old");
  // Replaces the value added under a different spelling of the name, so the request carries one
  // key and not two.
  SetBackendKey(h, "k-123");
  EXPECT_EQ(h.Values("X-API-Key"), std::vector<std::string>{"k-123"});
}

TEST(BackendTest, ParsesErrorBodies) {
  // A body that yields no message is quoted whole behind the name of the call and the status.
  // Otherwise the message is used, or the error text if there is none. An error object is kept as
  // JSON and fills in the code and message missing at the top level: with "outer" above and
  // "inner" within, "outer" wins. Values that are not strings become JSON text, so 42 gives "42"
  // and "<" is escaped. Keys match in any letter case.
  struct Case {
    std::string body;
    std::string backend_error, code, message;
  } cases[] = {
      {"upstream exploded", "", "", "Quelvox prepare failed (500): upstream exploded"},
      {"[1,2]", "", "", "Quelvox prepare failed (500): [1,2]"},
      {"{}", "", "", "Quelvox prepare failed (500): {}"},
      {R"({"error":"invalid api key"})", "invalid api key", "", "invalid api key"},
      {R"({"error":"e","code":"C","message":"M"})", "e", "C", "M"},
      {R"({"error":{"code":"SONG_TOO_LONG","message":"too long"}})",
       R"({"code":"SONG_TOO_LONG","message":"too long"})", "SONG_TOO_LONG", "too long"},
      {R"({"error":{"code":"inner","message":"im"},"code":"outer"})", R"({"code":"inner","message":"im"})",
       "outer", "im"},
      {R"({"error":null,"code":42,"message":["a<b"]})", "", "42", R"(["a\u003cb"])"},
      {R"({"Error":"lenient keys"})", "lenient keys", "", "lenient keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    quelvoxBackendError e = parseQuelvoxErrorBody("prepare", 500, c.body);
    EXPECT_EQ(e.status_code(), 500);
    EXPECT_EQ(e.backend_error, c.backend_error);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(BackendTest, ErrorValueTextAndClassification) {
  // The arguments are status, error text, code and message. The code goes in front of the message
  // when there is one, and the wrapping text goes in front of both.
  Error coded =
      Wrap(quelvoxBackendError(422, "SONG_TOO_LONG", "SONG_TOO_LONG", "Too long").ToError(), "start");
  EXPECT_EQ(coded.message(), "start: SONG_TOO_LONG: Too long");
  EXPECT_EQ(quelvoxBackendError(500, "", "", "plain").ToError().message(), "plain");
  // The status and the typed error must still be found through the wrapping.
  EXPECT_EQ(statusCodeOf(coded), 422);
  ASSERT_NE(coded.find<quelvoxBackendError>(), nullptr);
  EXPECT_EQ(coded.find<quelvoxBackendError>()->message, "Too long");

  // A refusal is recognized by the code or by the error text. The third row has the same word in
  // its message, and the fourth has it in an error that did not come from the backend; neither
  // counts.
  struct Case {
    const char* name;
    Error err;
    bool refusal;
  } cases[] = {
      {"code", coded, true},
      {"error text", quelvoxBackendError(0, "SONG_DURATION_UNAVAILABLE", "", "m").ToError(), true},
      {"other code", quelvoxBackendError(422, "quota exceeded", "QUOTA", "SONG_TOO_LONG").ToError(), false},
      {"no backend error", Error::Typed("SONG_TOO_LONG", HTTPStatus(422)), false},
      // Only the first backend error of a chain counts.
      {"outer first", Error::Typed("outer", quelvoxBackendError(500, "", "", "outer"), coded), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSongLimitRefusal(c.err), c.refusal);
    EXPECT_FALSE(IsAuthError(c.err));
  }
  // Both errors carry status 429, which normally invites another try. A song that is over the
  // limit would be refused again, so its code takes precedence over the status.
  EXPECT_FALSE(IsRetryable(quelvoxBackendError(429, "", "SONG_TOO_LONG", "m").ToError()));
  EXPECT_TRUE(IsRetryable(quelvoxBackendError(429, "rate limited", "", "m").ToError()));
}

// The client of the protected calls against misbehaving servers: every case ends in an answer or
// an error, and within the context.
TEST(BackendTest, ClientAgainstMisbehavingServers) {
  FakeServer server;
  // A second server, so that a redirect that was followed would show up in its request count.
  FakeServer target;
  target.Handle("GET", "/elsewhere", Reply(200, "followed"));
  server.Handle("GET", "/redirect", testing::Redirect(target.url() + "/elsewhere"));
  server.Handle("GET", "/busy", Reply(503, R"({"error":"busy"})"));
  server.Handle("GET", "/garbage", testing::Garbage());
  server.Handle("GET", "/slow", server.Hang());
  // The client's own limit is far longer than the 100 ms context used for the slow call, so it is
  // the context that ends that call.
  HttpClient client = BackendHttpClient(5s);
  auto get = [&](const std::string& path, const Context& ctx) {
    HttpRequest r;
    r.url = BackendURL(server.url() + "/", path);
    SetBackendKey(r.headers, "secret-key");
    return client.Do(ctx, r);
  };

  auto redirected = get("/redirect", Context::Background());
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_EQ(redirected->status, 302);
  // The redirect is returned as an answer instead of being followed, so the request with its key
  // never reaches the other server.
  EXPECT_EQ(target.request_count(), 0u);

  auto busy = get("/busy", Context::Background());
  // A 503 counts as an answer here, not as an error; judging the status is left to the caller.
  ASSERT_TRUE(busy);
  EXPECT_EQ(parseQuelvoxErrorBody("request", busy->status, busy->body).message, "busy");

  auto garbage = get("/garbage", Context::Background());
  // Even a malformed reply comes back as a response, and its body then falls under the rule for
  // bodies that are not JSON.
  ASSERT_TRUE(garbage);
  EXPECT_THAT(parseQuelvoxErrorBody("request", 200, garbage->body).message,
              ::testing::StartsWith("Quelvox request failed (200): "));

  auto start = std::chrono::steady_clock::now();
  auto slow = get("/slow", Context::Background().WithTimeout(100ms));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().has<Cancelled>());
  // Error text may end up in logs or on the screen, so the key must not appear in it.
  EXPECT_THAT(slow.error().message(), ::testing::Not(::testing::HasSubstr("secret-key")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  for (const auto& r : server.requests()) EXPECT_EQ(r.Header("X-API-Key"), "secret-key");
}

}  // namespace
}  // namespace quelvox
