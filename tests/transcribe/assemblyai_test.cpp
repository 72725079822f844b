/*
 * Tests the AssemblyAI transcription client: decoding and normalising a transcript, then the whole
 * upload, create and poll sequence against a local fake service. Requests go over real HTTP to the
 * fake, while waits go through FakeClock, which records each sleep and moves its time forward, so
 * polling and even a one-hour limit take no real time. Tests script routes or poll answers before
 * the call, then check the result or error text, the recorded requests, the sleeps or the captured
 * log. Several also check that the API key is masked.
 */
#include "transcribe/assemblyai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/retry.h"
#include "support/audio.h"
#include "support/fake_assemblyai.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using namespace std::chrono_literals;
using testing::FakeAssemblyAI;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using Sleeps = std::vector<std::chrono::nanoseconds>;

// Times come in milliseconds and leave in seconds, so 1234 becomes 1.234. A missing confidence
// becomes 1.0 while an explicit 0 stays 0, a missing start or end becomes 0, and a null or missing
// text becomes empty.
TEST(NormalizeAssemblyAITest, ConvertsMillisecondsAndFillsGaps) {
  auto transcript = decodeAssemblyAITranscript(R"({"id":"t","status":"completed","text":"a b c d","words":[)"
                                               R"({"text":"a","start":1234,"end":1500,"confidence":0.5},)"
                                               R"({"text":"b","start":1600,"end":1800},)"
                                               R"({"text":"c","start":1900,"end":2000,"confidence":0},)"
                                               R"({"text":null,"start":2100},)"
                                               R"({}]})");
  ASSERT_TRUE(transcript) << transcript.error().message();
  TranscriptionResult r = normalizeAssemblyAI(*transcript);
  EXPECT_EQ(r.provider, "assemblyai");
  EXPECT_EQ(r.text, "a b c d");
  EXPECT_THAT(r.words,
              ::testing::ElementsAre(Word{.word = "a", .start = 1.234, .end = 1.5, .confidence = 0.5},
                                     Word{.word = "b", .start = 1.6, .end = 1.8, .confidence = 1.0},
                                     Word{.word = "c", .start = 1.9, .end = 2.0, .confidence = 0},
                                     Word{.word = "", .start = 2.1, .end = 0, .confidence = 1.0},
                                     Word{.word = "", .start = 0, .end = 0, .confidence = 1.0}));
  // A word without an end leaves "end" out of its JSON form.
  EXPECT_EQ(WordToJson(r.words[3]).count("end"), 0u);
  EXPECT_TRUE(r.upload_id.empty() && r.upload_hash.empty() && !r.raw.has_value());

  auto bare = decodeAssemblyAITranscript(R"({"id":"t","status":"completed","text":null,"words":null})");
  ASSERT_TRUE(bare);
  TranscriptionResult empty = normalizeAssemblyAI(*bare);
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.words.empty());

  // A value of the wrong type, or a top level that is not an object, makes the whole decoding
  // fail.
  EXPECT_FALSE(decodeAssemblyAITranscript(R"({"words":[{"start":"soon"}]})"));
  EXPECT_FALSE(decodeAssemblyAITranscript("[]"));
}

// The audio file is made once and shared by the suite, while each test gets its own log, clock and
// fake service. Members are destroyed in reverse order, so fake_ goes before the clock it is used
// with and before the log sink is restored.
class AssemblyAITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    song_dir_ = new testing::TempDir;
    testing::MakeSine(song_dir_->file("song.wav"), 2, 440, 8000, 1);
  }
  static void TearDownTestSuite() { delete song_dir_; }

  // Runs the whole transcription against fake_ unless base_url is given. The random source returns
  // 0 every time, so retry waits can be compared exactly with clock_.sleeps().
  Result<AssemblyAITranscript> Run(std::string language = "", std::string base_url = "") {
    AssemblyAIClient::Options opts;
    opts.base_url = base_url.empty() ? fake_.url() : base_url;
    opts.seams.clock = &clock_;
    opts.seams.random = [](int64_t) { return int64_t{0}; };
    return TranscribeAudioWithAssemblyAI(Context::Background(), song(), kKey, language, true, false, opts);
  }
  static std::string song() { return song_dir_->file("song.wav"); }

  static constexpr const char* kKey = "aai-secret-key";
  static testing::TempDir* song_dir_;
  testing::LogCapture log_;
  testing::FakeClock clock_;
  FakeAssemblyAI fake_;
};
testing::TempDir* AssemblyAITest::song_dir_ = nullptr;

TEST_F(AssemblyAITest, UploadsCreatesAndPollsUntilCompleted) {
  auto res = Run("de");
  ASSERT_TRUE(res) << res.error().message();
  auto uploads = fake_.Requests(FakeAssemblyAI::kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Header("Authorization"), kKey);
  EXPECT_EQ(uploads[0].body, testing::ReadFile(song()));
  auto creates = fake_.Requests(FakeAssemblyAI::kTranscript);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].Header("Authorization"), kKey);
  // Compared as parsed JSON, so key order does not matter but an extra field fails. The audio_url
  // must be an address on the fake, which ties this request to the upload before it.
  EXPECT_EQ(nlohmann::json::parse(creates[0].body),
            nlohmann::json::parse(R"({"audio_url":")" + fake_.url() +
                                  R"(/files/abc123","speech_model":"universal","language_code":"de"})"));
  EXPECT_EQ(fake_.Requests(FakeAssemblyAI::kPoll).size(), 2u);
  // Each poll follows its own wait: 1 s before the first and 2 s before the second, so two polls
  // leave two sleeps.
  EXPECT_EQ(clock_.sleeps(), (Sleeps{1s, 2s}));
  EXPECT_EQ(normalizeAssemblyAI(*res).words.at(1),
            (Word{.word = "damn", .start = 1, .end = 1.5, .confidence = 0.88}));
  EXPECT_THAT(log_.text(), HasSubstr("Transcribing file: " + song() + " (size: "));

  // An empty language leaves the choice to the service.
  ASSERT_TRUE(Run(""));
  // Index 1 is this second run's creation request, as fake_ still holds the first run's at index
  // 0.
  EXPECT_EQ(
      nlohmann::json::parse(fake_.Requests(FakeAssemblyAI::kTranscript).at(1).body).count("language_code"),
      0u);
}

// Only a refused key carries its status, so that it stops a batch; other failures carry none.
TEST_F(AssemblyAITest, FailuresNameTheStepAndOnlyARefusedKeyCarriesItsStatus) {
  // A non-empty answers list scripts the route given by method and path, and polls sets the poll
  // answers; an empty list leaves the fake's defaults. A case that omits status expects none, so
  // the 400 must yield no status code although its message shows one.
  struct Case {
    std::string name, method, path;
    std::vector<testing::FakeServer::Handler> answers;
    std::vector<std::string> polls;
    std::string message;
    std::optional<int> status;
  } cases[] = {
      {"rejected key",
       "POST",
       FakeAssemblyAI::kUpload,
       {Reply(401, R"({"error":"Invalid API key aai-secret-key"})")},
       {},
       "transcription error: upload: HTTP 401: Invalid API key [redacted]",
       401},
      {"refused key",
       "POST",
       FakeAssemblyAI::kTranscript,
       {Reply(403, R"({"error":"forbidden"})")},
       {},
       "transcription error: create transcript: HTTP 403: forbidden",
       403},
      {"bad request",
       "POST",
       FakeAssemblyAI::kTranscript,
       {Reply(400, "no such language")},
       {},
       "transcription error: create transcript: HTTP 400: no such language"},
      {"service error",
       "",
       "",
       {},
       {R"({"id":"t-1","status":"error","error":"file does not appear to contain audio"})"},
       "transcription error: transcript t-1 failed: file does not appear to contain audio"},
      {"job that never ends",
       "",
       "",
       {},
       {R"({"id":"t-1","status":"processing"})"},
       "transcription error: transcript t-1 did not complete within 1h0m0s"},
      {"upload answer without address",
       "POST",
       FakeAssemblyAI::kUpload,
       {Reply(200, "{}")},
       {},
       "transcription error: upload: the answer has no \"upload_url\""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake and clock for each case keep scripted answers and elapsed time from reaching the
    // next one.
    FakeAssemblyAI fake;
    if (!c.answers.empty()) fake.server().Script(c.method, c.path, c.answers);
    if (!c.polls.empty()) fake.SetPollAnswers(c.polls);
    // In the endless-job case each sleep only moves this clock, so the one-hour limit is reached
    // without waiting.
    testing::FakeClock clock;
    AssemblyAIClient::Options opts{.base_url = fake.url(), .seams = {.clock = &clock}};
    auto res = TranscribeAudioWithAssemblyAI(Context::Background(), song(), kKey, "", true, false, opts);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.message);
    EXPECT_EQ(statusCodeOf(res.error()), c.status);
  }
}

// The service may echo the key in any text it sends: a job's reason, its id, or an answer the
// decoder quotes. None reaches an error in clear.
TEST_F(AssemblyAITest, AnEchoedKeyNeverReachesAnError) {
  // A raw control character is not allowed inside a JSON string, so decoding fails just after the
  // key has been read.
  const std::string quoted = std::string(R"({"id":")") + kKey + "\x01\"}";  // undecodable, quoted back
  struct Case {
    std::string name, method, path;
    std::vector<testing::FakeServer::Handler> answers;
    std::vector<std::string> polls;
    std::string message_start;
  } cases[] = {
      {"failed transcript",
       "",
       "",
       {},
       {R"({"id":"t-1","status":"error","error":"key aai-secret-key has no credit"})"},
       "transcription error: transcript t-1 failed: key [redacted] has no credit"},
      {"transcript id",
       "POST",
       FakeAssemblyAI::kTranscript,
       {Reply(200, R"({"id":"aai-secret-key","status":"error"})")},
       {},
       "transcription error: transcript [redacted] failed: no reason given"},
      {"undecodable upload answer",
       "POST",
       FakeAssemblyAI::kUpload,
       {Reply(200, quoted)},
       {},
       "transcription error: upload: "},
      {"undecodable creation",
       "POST",
       FakeAssemblyAI::kTranscript,
       {Reply(200, quoted)},
       {},
       "transcription error: create transcript: "},
      {"undecodable poll", "", "", {}, {quoted}, "transcription error: get transcript: "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAssemblyAI fake;
    if (!c.answers.empty()) fake.server().Script(c.method, c.path, c.answers);
    if (!c.polls.empty()) fake.SetPollAnswers(c.polls);
    testing::FakeClock clock;
    AssemblyAIClient::Options opts{.base_url = fake.url(), .seams = {.clock = &clock}};
    auto res = TranscribeAudioWithAssemblyAI(Context::Background(), song(), kKey, "", true, false, opts);
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), ::testing::StartsWith(c.message_start));
    // Requiring the marker as well as the key's absence shows that the service's text was kept and
    // masked, not just dropped.
    EXPECT_THAT(res.error().message(), HasSubstr("[redacted]"));
    EXPECT_THAT(res.error().message(), Not(HasSubstr(kKey)));
  }
}

// A request the user cancels is no network failure: the message names the step that was cut
// short, and the cancellation stays in the chain.
TEST_F(AssemblyAITest, ACancelledRequestSaysSo) {
  Context ctx = Context::Background().WithCancel();
  // Replaces the upload route. The handler cancels once the request has arrived, so the call is
  // cut short in flight rather than refused at the start, and then hangs so that no answer can win
  // the race.
  fake_.server().Handle(
      "POST", FakeAssemblyAI::kUpload,
      [&ctx, hang = fake_.server().Hang()](const httplib::Request& req, httplib::Response& res) {
        ctx.Cancel();
        hang(req, res);
      });
  AssemblyAIClient::Options opts{.base_url = fake_.url(), .seams = {.clock = &clock_}};
  auto res = TranscribeAudioWithAssemblyAI(ctx, song(), kKey, "", true, false, opts);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "transcription error: upload cancelled");
  EXPECT_TRUE(res.error().has<Cancelled>());
}

// The transcript id comes from the service: it is sent back as one path segment, whatever it holds.
TEST_F(AssemblyAITest, TheTranscriptIdIsOnePathSegment) {
  // Unescaped, the question mark would start a query and the hash a fragment, so the path would
  // end at x, and the slashes would add segments.
  const std::string id = "t 1/../x?y#z";
  // The raw string repeats id by hand, so the two must change together.
  fake_.server().Script("POST", FakeAssemblyAI::kTranscript,
                        {Reply(200, R"({"id":"t 1/../x?y#z","status":"queued","words":null})")});
  // Registered with the unescaped id, because the server matches the path after percent-decoding
  // it.
  fake_.server().Script("GET", "/v2/transcript/" + id, {Reply(200, testing::kAssemblyAICompleted)});
  auto res = Run();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(fake_.server().requests("/v2/transcript/" + id).size(), 1u);
}

TEST_F(AssemblyAITest, BusyPollsAreRetried) {
  fake_.server().Script("GET", FakeAssemblyAI::kPoll,
                        {Reply(503, R"({"error":"busy"})"), Reply(200, testing::kAssemblyAICompleted)});
  auto res = Run();
  ASSERT_TRUE(res) << res.error().message();
  // A second regular poll would have waited 2 s, as in the plain run above; 1 s here shows that
  // the retry has its own back-off and does not count as a new polling step.
  EXPECT_EQ(clock_.sleeps(), (Sleeps{1s, 1s}));  // the first poll's wait, then the retry's
  EXPECT_THAT(log_.text(), HasSubstr("[assemblyai] server busy (503), retrying in 1s"));
  EXPECT_THAT(log_.text(), Not(HasSubstr(kKey)));
}

}  // namespace
}  // namespace quelvox
