/*
 * Tests the song length limit from the pure checks up to the resolver that combines its sources.
 * The length check, duration formatter and refusal detector run on plain values, while the fetch
 * and the resolver talk to a local fake server. A fetch turns an unusable answer into 0, and the
 * resolver turns a failed lookup into the default. The resolver also puts a valid environment
 * override ahead of the server and remembers results per backend and key, so request counts show
 * which source answered.
 */
#include "transcribe/song_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;
using testing::ScopedEnv;

const char kLimits[] = "/api/protected/limits";

// The memo lives for the whole process and ports are reused, so every lookup uses its own key.
std::string FreshKey() {
  static std::atomic<int> n{0};
  return "key-" + std::to_string(n++);
}

// GoogleTest builds a new fixture for each test, so handlers and request counts start afresh.
class SongLimitTest : public ::testing::Test {
 protected:
  // A value already set in the caller's shell would win over the server and break the tests that
  // expect its answers.
  ScopedEnv no_override_{"QUELVOX_MAX_SONG_MINUTES", std::nullopt};
  FakeServer server_;
};

TEST(SongLengthTest, ChecksTheDurationAgainstTheLimit) {
  // The limit has five seconds of grace: 8 minutes is 480 s, so 485 passes and 485.5 doesn't. A
  // limit of zero or below means unlimited, and a zero or negative duration passes.
  struct Case {
    int limit;
    double seconds;
    bool allowed;
  } cases[] = {
      {8, 485, true},   {8, 485.5, false}, {8, 0, true},  {8, -1, true},
      {0, 10000, true}, {-3, 10000, true}, {1, 65, true}, {1, 65.01, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " min, " + std::to_string(c.seconds) + " s");
    EXPECT_EQ(CheckSongLength(c.limit, c.seconds).has_value(), c.allowed);
  }

  auto refused = CheckSongLength(8, 605.4);
  ASSERT_FALSE(refused);
  const auto* be = refused.error().find<quelvoxBackendError>();
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(be->status_code(), 422);
  EXPECT_EQ(be->code, "SONG_TOO_LONG");
  EXPECT_EQ(be->backend_error, "SONG_TOO_LONG");
  EXPECT_EQ(be->message,
            "Too long: 10:05 is over your plan's 8-minute song limit. DJ mixes and podcasts are a planned "
            "feature.");
  EXPECT_EQ(refused.error().message(), "SONG_TOO_LONG: " + be->message);
  // Wrapping an error with the file it belongs to must not hide the refusal from callers.
  EXPECT_TRUE(IsSongLimitRefusal(Wrap(refused.error(), "file a.mp3")));
  EXPECT_FALSE(IsRetryable(refused.error()));
  EXPECT_FALSE(IsAuthError(refused.error()));
}

TEST(SongLengthTest, FormatsDurations) {
  // Seconds are rounded before being split into fields, so 59.5 carries to 1:00 and 3599.6 becomes
  // 3600, which brings in the hours field. Negative input shows as 0:00.
  struct Case {
    double seconds;
    const char* want;
  } cases[] = {{0, "0:00"},         {59.4, "0:59"},    {59.5, "1:00"},      {605.4, "10:05"},
               {3599.6, "1:00:00"}, {3725, "1:02:05"}, {36000, "10:00:00"}, {-2, "0:00"}};
  for (const Case& c : cases) EXPECT_EQ(formatSongDuration(c.seconds), c.want) << c.seconds;
}

TEST(SongLengthTest, RecognisesRefusalAnswers) {
  // The code in the body decides, not the status: 429 appears with both outcomes. The code may be
  // the "error" string itself or sit inside an "error" object.
  struct Case {
    int status;
    std::string body;
    bool refusal;
  } cases[] = {
      {422, R"({"error":"SONG_TOO_LONG","message":"too long"})", true},
      {429, R"({"error":{"code":"SONG_DURATION_UNAVAILABLE","message":"no duration"}})", true},
      {429, R"({"error":"rate limited"})", false},
      {503, "<html>busy</html>", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSongLimitResponse(Response{c.status, {}, c.body}), c.refusal) << c.body;
  }
}

TEST_F(SongLimitTest, ReadsTheLimitFromTheBackend) {
  // Fractions are cut, so 12.9 gives 12 and 0.5 falls below the accepted range of 1 to 1440.
  // Numbers in strings are not converted, and 0 stands for no usable limit.
  struct Case {
    std::string body;
    int want;
  } cases[] = {
      {R"({"maxSongMinutes":12.9})", 12},
      {R"({"maxSongMinutes":1})", 1},
      {R"({"maxSongMinutes":1440})", 1440},
      {R"({"maxsongminutes":20})", 20},
      {R"({"maxSongMinutes":2000})", 0},
      {R"({"maxSongMinutes":0.5})", 0},
      {R"({"maxSongMinutes":-4})", 0},
      {R"({"maxSongMinutes":"30"})", 0},
      {R"({"maxSongMinutes":null})", 0},
      {R"({"plan":"free"})", 0},
      {"[30]", 0},
      // Only the first 16384 bytes are read.
      {"{" + std::string(16384, ' ') + R"("maxSongMinutes":30})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    server_.Handle("GET", kLimits, Reply(200, c.body));
    EXPECT_EQ(fetchMaxSongMinutes(Context::Background(), server_.url() + "/", "k1"), c.want);
  }
  // The base URL was passed with a trailing slash, so an exact path match shows that no double
  // slash was sent.
  auto req = server_.requests().at(0);
  EXPECT_EQ(req.path, kLimits);
  EXPECT_EQ(req.Header("X-API-Key"), "k1");
}

TEST_F(SongLimitTest, MisbehavingBackendsGiveNoLimit) {
  FakeServer target;
  target.Handle("GET", kLimits, Reply(200, R"({"maxSongMinutes":30})"));
  // The 429 reply and the redirect target both offer a valid 30, so a result of 0 shows that
  // neither was used.
  std::vector<FakeServer::Handler> handlers = {
      Reply(429, R"({"maxSongMinutes":30})"),
      Reply(500, R"({"error":"boom"})"),
      Reply(401, R"({"error":"invalid key"})"),
      testing::Redirect(target.url() + kLimits),
      testing::Garbage(),
      testing::TruncatedBody(R"({"maxSongMinutes":3)", 400),
  };
  for (size_t i = 0; i < handlers.size(); ++i) {
    SCOPED_TRACE(i);
    server_.Handle("GET", kLimits, handlers[i]);
    size_t before = server_.request_count();
    EXPECT_EQ(fetchMaxSongMinutes(Context::Background(), server_.url(), "k1"), 0);
    EXPECT_EQ(server_.request_count() - before, 1u);  // never retried
  }
  EXPECT_EQ(target.request_count(), 0u);  // redirects are not followed

  testing::RawServer not_http("nonsense\r\n\r\n");
  EXPECT_EQ(fetchMaxSongMinutes(Context::Background(), not_http.url(), "k1"), 0);
}

TEST_F(SongLimitTest, ResolveMemoisesPerBackendAndKeyIncludingTheDefault) {
  // Replies are served in order. Had the failure not been remembered, the second call would have
  // used up the 30 meant for the other key.
  server_.Script("GET", kLimits, {Reply(500, "down"), Reply(200, R"({"maxSongMinutes":30})")});
  std::string key = FreshKey();
  EXPECT_EQ(ResolveMaxSongMinutes(Context::Background(), server_.url(), key), kDefaultMaxSongMinutes);
  // The failed lookup's default is kept: no second request.
  EXPECT_EQ(ResolveMaxSongMinutes(Context::Background(), server_.url(), key), kDefaultMaxSongMinutes);
  EXPECT_EQ(server_.request_count(), 1u);
  // Another key is looked up on its own.
  std::string other = FreshKey();
  EXPECT_EQ(ResolveMaxSongMinutes(Context::Background(), server_.url(), other), 30);
  EXPECT_EQ(ResolveMaxSongMinutes(Context::Background(), server_.url(), other), 30);
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(SongLimitTest, EnvironmentOverrideWinsWhenValid) {
  server_.Handle("GET", kLimits, Reply(200, R"({"maxSongMinutes":12})"));
  struct Case {
    const char* value;
    // A want of 12 also marks the rows where the override is ignored and the server is asked, so
    // no valid override here may be 12.
    int want;
  } cases[] = {{"30", 30}, {" 45\n", 45}, {"1440", 1440}, {"0", 12}, {"1441", 12}, {"thirty", 12}, {"", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("QUELVOX_MAX_SONG_MINUTES", c.value);
    size_t before = server_.request_count();
    // A fresh key per row keeps an earlier row's remembered 12 from hiding the expected request.
    EXPECT_EQ(ResolveMaxSongMinutes(Context::Background(), server_.url(), FreshKey()), c.want);
    EXPECT_EQ(server_.request_count() - before, c.want == 12 ? 1u : 0u);
  }
}

TEST_F(SongLimitTest, SlowBackendEndsWithTheContextAndIsNotMemoised) {
  // Only the 100 ms timeout can end the first lookup. Unlike the 500 reply above, its default is
  // not remembered.
  server_.Script("GET", kLimits, {server_.Hang(), Reply(200, R"({"maxSongMinutes":30})")});
  std::string key = FreshKey();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ResolveMaxSongMinutes(Context::Background().WithTimeout(100ms), server_.url(), key),
            kDefaultMaxSongMinutes);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The ended lookup stored nothing, so a later file asks again.
  EXPECT_EQ(ResolveMaxSongMinutes(Context::Background(), server_.url(), key), 30);
}

TEST_F(SongLimitTest, ConcurrentFilesAgreeOnTheLimit) {
  server_.Handle("GET", kLimits, Reply(200, R"({"maxSongMinutes":25})"));
  std::string key = FreshKey();
  std::vector<std::thread> workers;
  std::atomic<int> agreed{0};
  for (int i = 0; i < 6; ++i) {
    workers.emplace_back([&] {
      if (ResolveMaxSongMinutes(Context::Background(), server_.url(), key) == 25) ++agreed;
    });
  }
  // The threads use the key and counter by reference, so they must finish before either is read or
  // destroyed.
  for (auto& w : workers) w.join();
  EXPECT_EQ(agreed, 6);
  EXPECT_EQ(ResolveMaxSongMinutes(Context::Background(), server_.url(), key), 25);
}

}  // namespace
}  // namespace quelvox
