/*
 * Drives Do, the retrying HTTP call, against a fake server and checks which answers it repeats,
 * how long it waits between attempts and which errors it hands back. The fixture replaces the
 * clock, the log and the jitter through the option seams, so the exact waits can be compared
 * without spending the time. Handlers are set first, then Do runs a builder per attempt, and the
 * test reads the server's request count and the recorded waits. Plain tests at the end cover
 * ParseRetryAfter and the functions that classify an error by its chain.
 */
#include "net/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "net/backend.h"
#include "support/fake_clock.h"
#include "support/fake_server.h"

namespace quelvox {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using testing::FakeServer;
using ::testing::HasSubstr;
using testing::Reply;

// A handler answering `status` with a Retry-After header (none when empty).
FakeServer::Handler Busy(int status, std::string retry_after = "") {
  // Captured by copy because the handler runs long after Busy has returned and its parameters are
  // gone.
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!retry_after.empty()) res.set_header("Retry-After", retry_after);
    res.set_content("busy", "text/plain");
  };
}

// A clock whose sleeps return at once (failing when the context has ended) and are recorded.
class RecordingClock : public Clock {
 public:
  explicit RecordingClock(std::vector<nanoseconds>& sleeps) : sleeps_(sleeps) {}
  // Real time barely moves while the recorded sleeps return at once, so elapsed time on this clock
  // does not reflect the waits.
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override {
    // The wait is recorded before the context is looked at, so even a sleep that fails shows up in
    // the list.
    sleeps_.push_back(d);
    return !ctx.Done();
  }

 private:
  // Borrowed from the fixture, which must outlive the clock; clearing the fixture's vector also
  // clears what the clock has recorded.
  std::vector<nanoseconds>& sleeps_;
};

// Options with recording seams: sleeps return at once and are recorded, log lines are kept, and
// the jitter is either none or the largest possible.
class RetryTest : public ::testing::Test {
 protected:
  RetryOptions Opts() {
    RetryOptions opts;
    opts.seams.clock = &clock_;
    opts.seams.log = [this](std::string_view line) { logs_.emplace_back(line); };
    // max_jitter_ is read at each call, not when the options are built. For a bound n the result
    // is 0 or n - 1, the two ends of the range.
    opts.seams.random = [this](int64_t n) { return max_jitter_ ? n - 1 : 0; };
    return opts;
  }

  // The builder owns a copy of the full URL, so the path argument may be a temporary, but it
  // counts its calls in the fixture and must not outlive it.
  RequestBuilder Get(const std::string& path) {
    std::string url = server_.url() + path;
    return [url, this]() -> Result<HttpRequest> {
      ++builds_;
      HttpRequest r;
      r.url = url;
      return r;
    };
  }

  FakeServer server_;
  std::vector<nanoseconds> sleeps_;
  std::vector<std::string> logs_;
  bool max_jitter_ = false;
  int builds_ = 0;
  RecordingClock clock_{sleeps_};
};

TEST_F(RetryTest, ReturnsFinalAnswerWithoutErrorForNonBusyAndUnretriedStatuses) {
  // Every answer carries a Retry-After header, which shows that the status decides and not the
  // header. 500 is final even with retry_gateway on, while 503 and 504 are final only because it
  // is off.
  struct Case {
    int status;
    bool retry_gateway;
  } cases[] = {{200, true}, {404, true}, {500, true}, {503, false}, {504, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Handle("GET", "/x", Busy(c.status, "1"));
    // The server keeps counting across the cases, so each one checks the difference.
    size_t before = server_.request_count();
    RetryOptions opts = Opts();
    opts.retry_gateway = c.retry_gateway;
    auto res = Do(Context::Background(), DefaultHttpClient(), Get("/x"), opts);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, "busy");
    EXPECT_EQ(res->header.Get("retry-after"), "1");
    EXPECT_EQ(server_.request_count() - before, 1u);
  }
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(RetryTest, BacksOffExponentiallyWithJitterAndRebuildsEachRequest) {
  server_.Script("POST", "/x", {Busy(429), Busy(429), Busy(429), Reply(200, "ok")});
  std::string url = server_.url() + "/x";
  RequestBuilder post = [&]() -> Result<HttpRequest> {
    ++builds_;
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.body = "payload";
    return r;
  };
  // Makes the waits exact: for the 1 s step the bound is 250,000,000 ns, the seam returns
  // 249,999,999, and the wait is 1250 ms less 1 ns.
  max_jitter_ = true;

  auto res = Do(Context::Background(), DefaultHttpClient(), post, Opts());

  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
  // Each wait is the back-off plus the largest jitter below a quarter of it.
  EXPECT_THAT(sleeps_, ElementsAre(1250ms - 1ns, 2500ms - 1ns, 5s - 1ns));
  // Three busy answers and the final one make four attempts, and each needs its own build so that
  // the body is sent whole again.
  EXPECT_EQ(builds_, 4);
  for (const auto& r : server_.requests()) EXPECT_EQ(r.body, "payload");
}

TEST_F(RetryTest, GatewayStatusesAreRetriedOnlyWhenAskedFor) {
  server_.Script("GET", "/x", {Busy(502), Busy(503), Busy(504), Reply(200, "ok")});
  RetryOptions opts = Opts();
  opts.retry_gateway = true;
  auto res = Do(Context::Background(), DefaultHttpClient(), Get("/x"), opts);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(sleeps_, ElementsAre(1s, 2s, 4s));
}

TEST_F(RetryTest, BackoffIsCappedByMaxDelay) {
  server_.Script("GET", "/x", {Busy(429), Busy(429), Busy(429), Reply(200, "ok")});
  RetryOptions opts = Opts();
  opts.max_delay = 1500ms;
  auto res = Do(Context::Background(), DefaultHttpClient(), Get("/x"), opts);
  ASSERT_TRUE(res);
  // The steps would be 1 s, 2 s and 4 s; the last two are cut to 1500 ms.
  EXPECT_THAT(sleeps_, ElementsAre(1s, 1500ms, 1500ms));
}

TEST_F(RetryTest, FollowsRetryAfterWithinTheCaps) {
  // Jitter is added on top of the server's value too: 3 s plus a quarter of it, less 1 ns, gives
  // 3750 ms - 1 ns.
  struct Case {
    std::string retry_after;
    bool max_jitter;
    nanoseconds want;
  } cases[] = {
      {"3", false, 3s},
      {"3", true, 3750ms - 1ns},
      {"100000", false, 15s},  // read as a day, then capped by the default longest delay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after);
    // The vector lives for the whole test, so without this the second case would also see the wait
    // of the first.
    sleeps_.clear();
    max_jitter_ = c.max_jitter;
    server_.Script("GET", "/x", {Busy(429, c.retry_after), Reply(200, "ok")});
    auto res = Do(Context::Background(), DefaultHttpClient(), Get("/x"), Opts());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(sleeps_, ElementsAre(c.want));
  }
}

TEST_F(RetryTest, FailsFastWhenRetryAfterExceedsMaxDelay) {
  server_.Handle("GET", "/x", Busy(429, "30"));
  RetryOptions opts = Opts();
  opts.max_delay = 10s;
  // With this set, a 30 s request against a 10 s limit is not cut down to the limit: the 429 comes
  // back as a normal result with no wait and no second request.
  opts.fail_fast_on_long_retry_after = true;
  auto res = Do(Context::Background(), DefaultHttpClient(), Get("/x"), opts);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(RetryTest, StopsWhenTheTimeBudgetIsSpent) {
  server_.Handle("GET", "/x", Busy(429, "15"));
  RetryOptions opts = Opts();
  opts.max_total = 20s;
  auto res = Do(Context::Background(), DefaultHttpClient(), Get("/x"), opts);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  // The first wait takes 15 s of the 20 s, the second is cut to the 5 s left, and the third 429 is
  // returned because nothing remains. The waits themselves must count against the budget, since
  // the recording clock does not advance by them.
  EXPECT_THAT(sleeps_, ElementsAre(15s, 5s));
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(RetryTest, MaxRetriesLimitsTheAttempts) {
  server_.Handle("GET", "/x", Busy(429));
  RetryOptions opts = Opts();
  opts.max_retries = 1;
  auto res = Do(Context::Background(), DefaultHttpClient(), Get("/x"), opts);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  // The limit counts repeats, not attempts: one retry means two requests.
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(RetryTest, StopPredicateReturnsTheBusyAnswerAtOnce) {
  server_.Handle("GET", "/x", Reply(429, R"({"code":"SONG_TOO_LONG"})"));
  RetryOptions opts = Opts();
  // Judges the whole answer, so a 429 that would otherwise be repeated can be told apart by its
  // body.
  opts.stop = [](const Response& r) { return r.body.find("SONG_TOO_LONG") != std::string::npos; };
  auto res = Do(Context::Background(), DefaultHttpClient(), Get("/x"), opts);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(RetryTest, LogsEachWaitInWholeSecondsRoundedUp) {
  server_.Script("GET", "/x", {Busy(429), Busy(429), Reply(200, "ok")});
  max_jitter_ = true;  // 1.25 s and then the cap
  RetryOptions opts = Opts();
  opts.label = "badwords";
  opts.max_delay = 2s;
  ASSERT_TRUE(Do(Context::Background(), DefaultHttpClient(), Get("/x"), opts));
  // The second step is 2 s plus almost 0.5 s of jitter, which would print as 3s; 2s shows that the
  // cap applies after the jitter.
  EXPECT_THAT(logs_, ElementsAre("[badwords] server busy (429), retrying in 2s",
                                 "[badwords] server busy (429), retrying in 2s"));

  logs_.clear();
  server_.Script("GET", "/y", {Busy(429), Reply(200, "ok")});
  // A wait below one second is logged as 1s, never as 0s.
  opts.max_delay = 300ms;
  ASSERT_TRUE(Do(Context::Background(), DefaultHttpClient(), Get("/y"), opts));
  EXPECT_THAT(logs_, ElementsAre("[badwords] server busy (429), retrying in 1s"));

  logs_.clear();
  server_.Script("GET", "/z", {Busy(429), Reply(200, "ok")});
  // Without a label the retry still happens but logs nothing.
  opts.label.clear();
  ASSERT_TRUE(Do(Context::Background(), DefaultHttpClient(), Get("/z"), opts));
  EXPECT_TRUE(logs_.empty());
}

TEST_F(RetryTest, PassesBuilderAndTransportErrorsOnUnchanged) {
  RequestBuilder broken = []() -> Result<HttpRequest> { return Fail("cannot open upload"); };
  auto res = Do(Context::Background(), DefaultHttpClient(), broken, Opts());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "cannot open upload");

  testing::RawServer not_http("this is not HTTP\r\n\r\n");
  RequestBuilder get = [&]() -> Result<HttpRequest> {
    ++builds_;
    HttpRequest r;
    r.url = not_http.url() + "/x";
    return r;
  };
  res = Do(Context::Background(), DefaultHttpClient(), get, Opts());
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), HasSubstr("Get \"" + not_http.url() + "/x\""));
  // ReadError is kept for a body that breaks off, so an answer that cannot be parsed as HTTP must
  // not carry it.
  EXPECT_FALSE(res.error().has<ReadError>());
  EXPECT_EQ(builds_, 1);  // never retried
}

TEST_F(RetryTest, BrokenOffBodyIsAReadError) {
  server_.Handle("GET", "/x", testing::TruncatedBody("{\"par", 100));
  auto res = Do(Context::Background(), DefaultHttpClient(), Get("/x"), Opts());
  ASSERT_FALSE(res);
  const Error& err = res.error();
  // Looks at the outermost payload itself, so a ReadError further down the chain would not satisfy
  // this. The message must equal the cause's, so the wrapper adds no text.
  ASSERT_TRUE(err.payload() != nullptr && dynamic_cast<const ReadError*>(err.payload()));
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.message(), err.cause()->message());
  EXPECT_TRUE(err.has<BodyReadError>());
}

TEST_F(RetryTest, CancelDuringAWaitReturnsTheContextError) {
  RetryOptions opts = Opts();
  opts.seams.clock = nullptr;  // real, interruptible sleeps
  // The 100 s would be capped at the default 15 s, still well above the 5 s bound below, so a wait
  // that ignored the cancel would fail the test.
  server_.Handle("GET", "/x", Busy(429, "100"));
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = Do(ctx, DefaultHttpClient(), Get("/x"), opts);
  // Joined before the assertions: a fatal one returns from the test, and destroying a joinable
  // thread ends the process.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().has<Cancelled>());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(RetryTest, WaitsOnTheGivenClock) {
  testing::FakeClock clock;
  RetryOptions opts = Opts();
  opts.seams.clock = &clock;
  opts.seams.random = nullptr;  // the real jitter: at most a quarter on top
  server_.Script("GET", "/x", {Busy(429, "2"), Reply(200, "ok")});
  auto res = Do(Context::Background(), DefaultHttpClient(), Get("/x"), opts);
  ASSERT_TRUE(res);
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_GE(clock.sleeps()[0], 2s);
  EXPECT_LT(clock.sleeps()[0], 2500ms);

  // An HTTP date is measured from the clock's time (2026-05-28 20:26:40 UTC), not the system's.
  testing::FakeClock dated;
  opts.seams.clock = &dated;
  // Jitter is switched off so that the date, three seconds after the clock's time, gives exactly 3
  // s.
  opts.seams.random = [](int64_t) -> int64_t { return 0; };
  server_.Script("GET", "/y", {Busy(429, "Thu, 28 May 2026 20:26:43 GMT"), Reply(200, "ok")});
  ASSERT_TRUE(Do(Context::Background(), DefaultHttpClient(), Get("/y"), opts));
  EXPECT_THAT(dated.sleeps(), ElementsAre(3s));

  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  server_.Handle("GET", "/z", Busy(429, "1"));
  auto cancelled = Do(ended, DefaultHttpClient(), Get("/z"), opts);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().has<Cancelled>());
}

// The quarter second in now shows that fractions survive: 08:49:37 less 08:49:07.25 is 29,750 ms.
// Plain seconds are capped at one day, but dates are not, as the row ten days ahead shows. Digits
// too long for an integer give 0, not the cap. The weekday is not checked against the date, since
// the 16th cannot be a Sunday when the 6th is one.
TEST(ParseRetryAfterTest, ReadsSecondsAndTheThreeDateForms) {
  // Sun, 06 Nov 1994 08:49:37 GMT minus 30 seconds.
  auto now = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 7s + 250ms;
  struct Case {
    std::string value;
    nanoseconds want;
  } cases[] = {
      {"", 0s},
      {"  3 ", 3s},
      {"+3", 3s},
      {"0", 0s},
      {"-5", 0s},
      {"100000", 86400s},
      {"99999999999999999999", 0s},
      {"1.5", 0s},
      {"soon", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 29750ms},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 29750ms},
      {"Sun Nov  6 08:49:37 1994", 29750ms},
      {"Sun Nov 16 08:49:37 1994", 24h * 10 + 29750ms},
      {"Sun, 06 Nov 1994 08:48:00 GMT", 0s},  // in the past
      {"Sun, 31 Nov 1994 08:49:37 GMT", 0s},  // no such day
      {"Sun, 06 Nov 1994 08:49:37 PST", 0s},
      {"Sun, 6 Nov 1994 08:49:37 GMT", 0s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
  }
  // A date centuries ahead stays a finite, positive wait.
  EXPECT_GT(ParseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), nanoseconds(24h * 365 * 50));
}

TEST(ErrorClassesTest, FindTheStatusAnywhereInTheChain) {
  auto status = [](int s) {
    // Two layers of wrapping put the typed error at the bottom, so a check of the outermost error
    // alone would find nothing.
    return Wrap(Wrap(Error::Typed("http", HTTPStatus(s)), "calling"), "file a.mp3");
  };
  Response busy{503, {}, ""};
  Error with_answer = Wrap(Error::Typed("request failed", HTTPResponseError{busy}), "ctx");
  // Holds no response at all, so the lookup must yield no status instead of reading one.
  Error without_answer = Error::Typed("request failed", HTTPResponseError{});
  // The code outweighs the status here: statusCodeOf still reports 429, but IsRetryable must say
  // no, because the same song would be refused again.
  Error refusal = Wrap(quelvoxBackendError(429, "", "SONG_TOO_LONG", "too long").ToError(), "transcribe");

  // IsRetryable follows a different set than Do: it accepts 500, which Do returns at once, and
  // rejects 504, which Do repeats when retry_gateway is set. Changing one does not call for
  // changing the other.
  struct Case {
    const char* name;
    Error err;
    std::optional<int> status;
    bool retryable, auth;
  } cases[] = {
      {"plain", Error("boom"), std::nullopt, false, false},
      {"401", status(401), 401, false, true},
      {"403", status(403), 403, false, true},
      {"429", status(429), 429, true, false},
      {"500", status(500), 500, true, false},
      {"502", status(502), 502, true, false},
      {"503", status(503), 503, true, false},
      {"504", status(504), 504, false, false},
      {"response", with_answer, 503, true, false},
      {"no response", without_answer, std::nullopt, false, false},
      {"backend 401", Wrap(quelvoxBackendError(401, "unauthorized", "", "").ToError(), "x"), 401, false,
       true},
      {"song refusal", refusal, 429, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusCodeOf(c.err), c.status);
    EXPECT_EQ(IsRetryable(c.err), c.retryable);
    EXPECT_EQ(IsAuthError(c.err), c.auth);
  }
}

}  // namespace
}  // namespace quelvox
