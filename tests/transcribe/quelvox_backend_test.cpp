/*
 * Runs the quelvox backend client through its job protocol against a fake backend and a fake
 * clock. A run asks for the plan's limit, prepares an upload slot, puts the audio into storage,
 * starts a job and polls its status until there is a result. The tests script the fake's answers
 * first, make the run, and then read back the requests, the recorded waits, the reported stages
 * and the log. Waits pass on the fake clock where one is handed in, so an hour in the queue can be
 * checked second by second.
 */
#include "transcribe/quelvox_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/sha256.h"
#include "net/backend.h"
#include "support/audio.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transcribe/quelvox_backend_wire.h"

namespace quelvox {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeBackend;
using ::testing::HasSubstr;
using testing::JobAnswer;
using ::testing::Not;
using testing::Reply;
using Sleeps = std::vector<std::chrono::nanoseconds>;

// The limit memo lives for the whole process and ports are reused: every run has its own key.
std::string FreshKey() {
  // The atomic increment hands out each number once: the first key is qv-secret-0, the next
  // qv-secret-1.
  static std::atomic<int> n{0};
  return "qv-secret-" + std::to_string(n++);
}

// GoogleTest builds a new fixture for each test, so the key, backend, clock, log and stages start
// fresh; only the song is shared. Within one test they add up over several calls of Run, which
// matters when counting requests or sleeps.
class QuelvoxBackendTest : public ::testing::Test {
 protected:
  // The song is made once for the whole suite. Tests must treat it as read-only, since later ones
  // send the same file and hash it.
  static void SetUpTestSuite() {
    song_dir_ = new testing::TempDir;
    testing::MakeSine(song_dir_->file("song.wav"), 3, 440, 8000, 1);
  }
  static void TearDownTestSuite() { delete song_dir_; }

  // Transcribes the 3-second song (sent as it is unless `preprocess`) on the fake clock.
  Result<TranscriptionResult> Run(bool preprocess = false, std::string language = "") {
    RetrySeams seams;
    seams.clock = &clock_;
    // Jitter of zero makes the retry waits exact, so tests can compare whole lists of sleeps.
    seams.random = [](int64_t) { return int64_t{0}; };
    // The callee's flag means "do not preprocess", hence the negation. The callback appends in
    // order, so stages_ shows the sequence as well as the names.
    return TranscribeAudioWithQuelvoxBackendProgress(
        Context::Background(), song(), key_, backend_.url(), !preprocess, language, false,
        [this](const std::string& stage) { stages_.push_back(stage); }, seams);
  }
  static std::string song() { return song_dir_->file("song.wav"); }

  static testing::TempDir* song_dir_;
  testing::TempDir tmp_;
  // Takes its value from tmp_, so it must be declared after it. Destruction runs the other way
  // round: the variable is restored before the directory goes.
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  testing::ScopedEnv no_override_{"QUELVOX_MAX_SONG_MINUTES", std::nullopt};
  testing::LogCapture log_;
  testing::FakeClock clock_;
  FakeBackend backend_;
  std::string key_ = FreshKey();
  std::vector<std::string> stages_;
};
testing::TempDir* QuelvoxBackendTest::song_dir_ = nullptr;

// Only the last extension of the last path element counts, whatever its case: a dot in a directory
// name gives no type, and "song.mp3.zip" is judged by ".zip". Without a known extension the answer
// is the generic application/octet-stream.
TEST(ContentTypeForPathTest, ReadsTheExtensionOfTheLastElementInLowerCase) {
  struct Case {
    std::string path, type;
  } cases[] = {
      {"/m/Song.OPUS", "audio/ogg"},
      {"/tmp/x_fasttranscribe_1.ogg", "audio/ogg"},
      {"a.b/song.M4A", "audio/mp4"},
      {"/m/take.flac", "audio/flac"},
      {"/m.mp3/song", "application/octet-stream"},
      {"c:\\m.wav\\song", "application/octet-stream"},
      {"song.mp3.zip", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeForPath(c.path), c.type) << c.path;
}

// The plain case, followed request by request. One limits, prepare, upload, start and status
// request each is the baseline from which the tests below depart.
TEST_F(QuelvoxBackendTest, PlaysTheJobProtocolAndCarriesTheUploadInTheResult) {
  auto res = Run();
  ASSERT_TRUE(res) << res.error().message();
  std::string audio = testing::ReadFile(song());

  auto limits = backend_.Requests(FakeBackend::kLimits);
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].Header("X-API-Key"), key_);

  auto prepares = backend_.Requests(FakeBackend::kPrepare);
  ASSERT_EQ(prepares.size(), 1u);
  EXPECT_EQ(prepares[0].Header("X-API-Key"), key_);
  EXPECT_EQ(prepares[0].Header("Content-Type"), "application/json");
  // Keys in ascending order, the duration estimated from the file.
  auto ask = nlohmann::ordered_json::parse(prepares[0].body);
  // ordered_json keeps the members in the order of the body. The plain json type would sort them
  // itself and hide a wrong order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : ask.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("contentType", "durationSeconds", "fileName", "file_hash", "sizeBytes",
                                "waitForCapacity"));
  EXPECT_EQ(ask["contentType"], "audio/wav");
  EXPECT_NEAR(ask["durationSeconds"].get<double>(), 3, 0.01);
  EXPECT_EQ(ask["fileName"], "song.wav");
  EXPECT_EQ(ask["waitForCapacity"], true);
  EXPECT_EQ(ask["file_hash"], Sha256Hex(audio));
  EXPECT_EQ(ask["sizeBytes"], audio.size());

  auto uploads = backend_.Requests(FakeBackend::kStorage);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "PUT");
  // The type must be the one the backend signed for the slot, so it is compared with the fake's
  // constant and not with the contentType sent in the prepare request.
  EXPECT_EQ(uploads[0].Header("Content-Type"), FakeBackend::kSignedContentType);
  EXPECT_EQ(uploads[0].Header("X-API-Key"), "");  // the storage host never sees the key
  EXPECT_EQ(uploads[0].body, audio);

  auto starts = backend_.Requests(FakeBackend::kStart);
  ASSERT_EQ(starts.size(), 1u);
  // Compared as text, which fixes the key order too. Run passed an empty language, and "en" is
  // what goes out for it.
  EXPECT_EQ(
      starts[0].body,
      R"({"diarize":false,"languageCode":"en","modelId":"scribe_v2","tagAudioEvents":true,"uploadId":"up-1"})");
  auto polls = backend_.Requests(FakeBackend::kStatus);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].query.find("jobId")->second, "job-1");
  EXPECT_EQ(polls[0].Header("X-API-Key"), key_);
  // One poll and one sleep: the client waits 2 s before it asks for the first time, not after.
  EXPECT_EQ(clock_.sleeps(), Sleeps{2s});

  EXPECT_EQ(res->provider, "quelvox");
  EXPECT_EQ(res->upload_id, "up-1");
  EXPECT_EQ(res->upload_hash, Sha256Hex(audio));
  EXPECT_EQ(res->text, "well damn fine");
  ASSERT_EQ(res->words.size(), 3u);
  // Compares the whole struct, so the backend's own review flag and reason must survive. The next
  // word has neither and must keep the defaults.
  EXPECT_EQ(res->words[0], (Word{.word = "well",
                                 .start = 0.2,
                                 .end = 0.6,
                                 .confidence = 0.9,
                                 .needs_review = true,
                                 .review_reason = "faint"}));
  EXPECT_EQ(res->words[1], (Word{.word = "damn", .start = 1.0, .end = 1.5, .confidence = 0.8}));
  // The pointer form of any_cast gives nullptr when another type is stored, so a mismatch fails
  // the next line instead of throwing.
  const auto* raw = std::any_cast<quelvoxStatusResponse>(&res->raw);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->duration_sec, 3);
  // A job that never had to queue reports no stage at all, not even "transcribing".
  EXPECT_TRUE(stages_.empty());
  EXPECT_THAT(log_.text(), Not(HasSubstr(key_)));
}

TEST_F(QuelvoxBackendTest, PreparedIntermediateIsAnnouncedAsOggAndRemoved) {
  auto res = Run(/*preprocess=*/true, "de");
  ASSERT_TRUE(res) << res.error().message();
  auto ask = nlohmann::json::parse(backend_.Requests(FakeBackend::kPrepare).at(0).body);
  EXPECT_EQ(ask["contentType"], "audio/ogg");
  EXPECT_THAT(ask["fileName"].get<std::string>(), ::testing::EndsWith(".ogg"));
  // The hash must describe the bytes that were sent, not the user's song. The announced hash, the
  // one in the result and one computed from the stored body are therefore all compared.
  EXPECT_EQ(ask["file_hash"], res->upload_hash);
  EXPECT_EQ(ask["file_hash"], Sha256Hex(backend_.Requests(FakeBackend::kStorage).at(0).body));
  EXPECT_THAT(backend_.Requests(FakeBackend::kStart).at(0).body, HasSubstr(R"("languageCode":"de")"));
  // TMPDIR points at tmp_, so an empty directory shows that the .ogg was removed once the run was
  // over.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(QuelvoxBackendTest, WaitsInTheQueueForCapacityWithGrowingWaits) {
  // Five queued answers mean six prepares. The waits double from 5 s to 10 s and 20 s, and the
  // next step, 40 s, is held at 30 s.
  backend_.QueueFirstPrepares(5);
  auto res = Run();
  ASSERT_TRUE(res) << res.error().message();
  auto prepares = backend_.Requests(FakeBackend::kPrepare);
  ASSERT_EQ(prepares.size(), 6u);
  // The first prepare has no slot to name. Each later one names up-1, so the client goes on with
  // the same upload instead of asking for a new one.
  EXPECT_EQ(nlohmann::json::parse(prepares[0].body).count("resumeUploadId"), 0u);
  for (size_t i = 1; i < prepares.size(); ++i)
    EXPECT_EQ(nlohmann::json::parse(prepares[i].body)["resumeUploadId"], "up-1") << i;
  // Five queue waits, then the first poll.
  EXPECT_EQ(clock_.sleeps(), (Sleeps{5s, 10s, 20s, 30s, 30s, 2s}));
  EXPECT_EQ(stages_, (std::vector<std::string>{"queued", "transcribing"}));
  EXPECT_EQ(res->upload_id, "up-1");
  EXPECT_EQ(backend_.Requests(FakeBackend::kStorage).size(), 1u);
  // The line is written once, whatever the number of rounds.
  std::string line = "[transcription] provider=quelvox status=queued waiting for capacity";
  // find and rfind agree when the line occurs once, but also when it is absent, so the next check
  // is needed to show that it is there.
  EXPECT_EQ(log_.text().find(line), log_.text().rfind(line));
  EXPECT_THAT(log_.text(), HasSubstr(line));
}

// The 250 queued answers arrive over 2+4+8+247*15 = 3719 s, about four times the 15 minutes
// allowed for a job. The run can only succeed if that time is left out of the deadline.
TEST_F(QuelvoxBackendTest, PollingBacksOffAndQueueTimeDoesNotCountTowardsTheDeadline) {
  // An hour in the job queue, a spell of work, and the result.
  std::vector<std::string> answers(250, JobAnswer("queued"));
  answers.push_back(JobAnswer("processing"));
  answers.push_back(testing::kBackendCompleted);
  backend_.SetJobAnswers(answers);
  auto res = Run();
  ASSERT_TRUE(res) << res.error().message();
  auto sleeps = clock_.sleeps();
  // One wait precedes each of the 252 answers: 250 queued, one processing, one completed.
  ASSERT_EQ(sleeps.size(), 252u);
  // The wait doubles from 2 s; what would be 16 s is held at 15 s and stays there.
  EXPECT_EQ(Sleeps(sleeps.begin(), sleeps.begin() + 6), (Sleeps{2s, 4s, 8s, 15s, 15s, 15s}));
  // Stages are reported when they change, not once per answer: 250 queued answers give a single
  // entry.
  EXPECT_EQ(stages_, (std::vector<std::string>{"queued", "transcribing"}));
  // Still-queued lines on every fifth queued answer: after 2+4+8+15+15 = 44 s, then every 75 s.
  EXPECT_THAT(log_.text(), HasSubstr("[transcription] provider=quelvox still queued after 44s\n"));
  // The tenth queued answer comes five waits of 15 s after the fifth: 44 + 75 = 119 s.
  EXPECT_THAT(log_.text(), HasSubstr("[transcription] provider=quelvox still queued after 1m59s\n"));
  // Written on entering the queue and not for each poll; find and rfind would differ if it came
  // twice.
  std::string retry_line = "[transcription] provider=quelvox status=queued waiting for retry capacity";
  EXPECT_EQ(log_.text().find(retry_line), log_.text().rfind(retry_line));
}

TEST_F(QuelvoxBackendTest, JobThatNeverEndsStallsAfterFifteenMinutes) {
  // A single scripted answer has to serve every poll, so the job stays in "processing" for as long
  // as the client asks.
  backend_.SetJobAnswers({JobAnswer("processing")});
  auto start = clock_.Now();
  auto res = Run();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "transcription stalled: job job-1 did not complete within 15m0s");
  // The waits add up to 2+4+8 = 14 s and then grow by 15 s, giving 899 s and next 914 s. The limit
  // of 900 s can thus be overrun by part of one poll interval, which the window up to 916 s allows
  // for.
  EXPECT_GT(clock_.Now() - start, 900s);
  EXPECT_LT(clock_.Now() - start, 900s + 16s);
}

// A review is recognised by its code or by requiresReview alone, and in both cases the fixed
// message replaces the provider's text. Other failures keep the backend's message, and a failure
// without any details gets a default one.
TEST_F(QuelvoxBackendTest, FailedJobsCarryTheBackendCode) {
  struct Case {
    std::string extra, code, message;
  } cases[] = {
      {R"("errorCode":"TRANSCRIPTION_REVIEW_REQUIRED","errorMessage":"provider said no")",
       "TRANSCRIPTION_REVIEW_REQUIRED", std::string(kManualReviewMessage)},
      {R"("requiresReview":true,"errorMessage":"provider said no")", "", std::string(kManualReviewMessage)},
      {R"("errorCode":"PROVIDER_ERROR","errorMessage":"audio unreadable")", "PROVIDER_ERROR",
       "audio unreadable"},
      {"", "", "transcription failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    backend_.SetJobAnswers({JobAnswer("failed", c.extra)});
    auto res = Run();
    ASSERT_FALSE(res);
    const auto* be = res.error().find<quelvoxBackendError>();
    ASSERT_NE(be, nullptr);
    // The job failed inside a status answer that was itself successful, so there is no HTTP error
    // status to carry and it stays 0.
    EXPECT_EQ(be->status_code(), 0);
    EXPECT_EQ(be->code, c.code);
    EXPECT_EQ(be->message, c.message);
    // The code is put in front only when there is one; otherwise no stray ": " may appear.
    EXPECT_EQ(res.error().message(), c.code.empty() ? c.message : c.code + ": " + c.message);
  }
}

// The backend may echo the key in any text it sends: a failed job's code and message, or an
// answer the decoder quotes. None reaches an error in clear.
TEST_F(QuelvoxBackendTest, AnEchoedKeyNeverReachesAnError) {
  // JSON allows no raw control character inside a string, so parsing fails just after the key has
  // been read.
  const std::string quoted = R"({"status":")" + key_ + "\x01\"}";  // undecodable, quoted back
  struct Case {
    std::string name, method, path, answer, message_start;
  } cases[] = {
      {"failed job", "GET", FakeBackend::kStatus,
       JobAnswer("failed", R"("errorCode":"PROVIDER_ERROR","errorMessage":"key )" + key_ + R"( refused")"),
       "PROVIDER_ERROR: key [redacted] refused"},
      {"failed job's code", "GET", FakeBackend::kStatus,
       JobAnswer("failed", R"("errorCode":")" + key_ + R"(","errorMessage":"no")"), "[redacted]: no"},
      {"undecodable prepare", "POST", FakeBackend::kPrepare, quoted, "error parsing prepare response: "},
      {"undecodable start", "POST", FakeBackend::kStart, quoted, "error parsing start response: "},
      {"undecodable status", "GET", FakeBackend::kStatus, quoted, "error parsing status response: "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted answer is used once, ahead of the fake's normal one, for the single step under
    // test; the other steps work as usual.
    backend_.Precede(c.method, c.path, {Reply(200, c.answer)});
    auto res = Run();
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), ::testing::StartsWith(c.message_start));
    EXPECT_THAT(res.error().message(), HasSubstr("[redacted]"));
    EXPECT_THAT(res.error().message(), Not(HasSubstr(key_)));
    // Where the chain holds a backend error, its own text is checked too, because callers can
    // reach it without going through message().
    if (const auto* be = res.error().find<quelvoxBackendError>()) {
      EXPECT_THAT(be->Text(), Not(HasSubstr(key_)));
    }
  }
}

TEST_F(QuelvoxBackendTest, ExpiredUploadIsTriedOnceMoreWithAFreshPrepare) {
  // The first PUT is refused and the second accepted. The retry needs a new prepare, since the
  // refused slot is not used again.
  backend_.SetUploadStatuses({403, 200});
  auto res = Run();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->upload_id, "up-2");  // the second slot's id
  EXPECT_EQ(backend_.Requests(FakeBackend::kPrepare).size(), 2u);
  EXPECT_THAT(log_.text(),
              HasSubstr("[transcription] provider=quelvox upload attempt 1 failed: audio upload failed "
                        "(HTTP 403)\n"));

  // From here on each PUT is refused, so the second run uses up both of its attempts.
  backend_.SetUploadStatuses({403});
  auto failed = Run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "upload to Quelvox backend failed after 2 attempts: audio upload failed (HTTP 403)");
  // log_ also holds the first run's lines, but that run succeeded at its second attempt, so this
  // line can only come from the second run.
  EXPECT_THAT(log_.text(), HasSubstr("upload attempt 2 failed: audio upload failed (HTTP 403)"));
  // The storage host's refusal is no authentication failure of the user's key.
  EXPECT_FALSE(IsAuthError(failed.error()));
  EXPECT_EQ(backend_.Requests(FakeBackend::kStart).size(), 1u);  // only the first run started a job
}

// The answer `status` with a backend error body (and Retry-After when given).
testing::FakeServer::Handler Busy(int status, std::string retry_after = "",
                                  std::string body = R"({"error":"busy"})") {
  // The handler runs after Busy has returned, so it must hold copies of the arguments; capturing
  // by reference would leave it with dead ones.
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!retry_after.empty()) res.set_header("Retry-After", retry_after);
    res.set_content(body, "application/json");
  };
}

TEST_F(QuelvoxBackendTest, BusyAnswersAreRetriedWhereTheProtocolAllows) {
  // The step decides what may be repeated: prepare retries 429, 502, 503 and 504, while start
  // retries 429 but not 503, and status retries 503 but not 500. Retry-After replaces the computed
  // wait, as in 3 s instead of 1 s. For the two 503s on status the list reads: 2 s before the
  // poll, then retries after 1 s and 2 s. In the last case the error code outweighs the 429.
  struct Case {
    std::string name, method, path;
    std::vector<testing::FakeServer::Handler> first;
    Sleeps waits;       // the retry waits (the fake jitter is 0), then the polls
    int failed_status;  // 0: the run succeeds
  } cases[] = {
      {"429 with Retry-After on prepare", "POST", FakeBackend::kPrepare, {Busy(429, "3")}, {3s, 2s}, 0},
      {"5xx storm on prepare",
       "POST",
       FakeBackend::kPrepare,
       {Busy(503), Busy(502), Busy(504)},
       {1s, 2s, 4s, 2s},
       0},
      {"503 on start is not retried", "POST", FakeBackend::kStart, {Busy(503)}, {}, 503},
      {"429 on start is retried", "POST", FakeBackend::kStart, {Busy(429)}, {1s, 2s}, 0},
      {"500 on status is not retried", "GET", FakeBackend::kStatus, {Busy(500)}, {2s}, 500},
      {"503s on status", "GET", FakeBackend::kStatus, {Busy(503), Busy(503)}, {2s, 1s, 2s}, 0},
      {"a song-length refusal is never retried",
       "POST",
       FakeBackend::kPrepare,
       {Busy(429, "", R"({"error":{"code":"SONG_DURATION_UNAVAILABLE","message":"no duration"}})")},
       {},
       429},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own backend and clock, so leftover answers or sleeps of one case cannot
    // shift the next one's list.
    FakeBackend backend;
    backend.Precede(c.method, c.path, c.first);
    testing::FakeClock clock;
    RetrySeams seams{.clock = &clock, .random = [](int64_t) { return int64_t{0}; }};
    auto res = TranscribeAudioWithQuelvoxBackendProgress(Context::Background(), song(), key_, backend.url(),
                                                         true, "", false, nullptr, seams);
    // Checked before success and failure part ways, so a refusal that must not be retried is also
    // held to its exact waits.
    EXPECT_EQ(clock.sleeps(), c.waits);
    if (c.failed_status == 0) {
      EXPECT_TRUE(res) << res.error().message();
      continue;
    }
    ASSERT_FALSE(res);
    const auto* be = res.error().find<quelvoxBackendError>();
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(be->status_code(), c.failed_status);
  }
  // The fixture's log spans all the cases; the 3 s come from the Retry-After of the first.
  EXPECT_THAT(log_.text(), HasSubstr("[transcription] server busy (429), retrying in 3s"));
}

TEST_F(QuelvoxBackendTest, LongRetryStormEndsWithTheBackendsAnswer) {
  // Replaces the prepare route for good, unlike Precede, so no retry can ever succeed.
  backend_.server().Handle("POST", FakeBackend::kPrepare,
                           Busy(503, "", R"({"error":"overloaded","code":"AT_CAPACITY"})"));
  auto res = Run();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "AT_CAPACITY: overloaded");
  // Running out of time does not change the kind of error: a caller can still tell that trying
  // later makes sense.
  EXPECT_TRUE(IsRetryable(res.error()));
  Clock::Duration waited{0};
  for (auto d : clock_.sleeps()) waited += d;
  EXPECT_EQ(waited, 120s);  // the retry helper's whole budget, then the last answer
  EXPECT_TRUE(backend_.Requests(FakeBackend::kStorage).empty());
}

TEST_F(QuelvoxBackendTest, SongOverThePlansLimitSendsNothing) {
  testing::TempDir dir;
  std::string long_song = dir.file("mix.wav");
  testing::MakeSilence(long_song, 70, 8000, 1);
  // Must be set before the run: the client remembers a limit once it has it. The song of 70 s is
  // 10 s over this one minute.
  backend_.SetLimitMinutes(1);
  RetrySeams seams{.clock = &clock_};
  auto res = TranscribeAudioWithQuelvoxBackendProgress(Context::Background(), long_song, key_, backend_.url(),
                                                       true, "", false, nullptr, seams);
  ASSERT_FALSE(res);
  EXPECT_TRUE(IsSongLimitRefusal(res.error()));
  EXPECT_EQ(
      res.error().find<quelvoxBackendError>()->message,
      "Too long: 1:10 is over your plan's 1-minute song limit. DJ mixes and podcasts are a planned feature.");
  auto requests = backend_.server().requests();
  // The limits question is the only request, so the refusal comes before a slot is asked for or
  // any audio is sent.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, FakeBackend::kLimits);
}

TEST_F(QuelvoxBackendTest, TransportAndAnswerFailures) {
  // The message names both the step and the kind of trouble: a complete body that makes no sense
  // is an error "parsing", while one that breaks off is an error "reading".
  struct Case {
    std::string name, method, path;
    testing::FakeServer::Handler answer;
    std::string message_start;
  } cases[] = {
      {"undecodable prepare", "POST", FakeBackend::kPrepare, testing::Garbage(),
       "error parsing prepare response: "},
      {"undecodable start", "POST", FakeBackend::kStart, Reply(200, R"({"jobId":7})"),
       "error parsing start response: field \"jobId\" must be a string"},
      {"undecodable status", "GET", FakeBackend::kStatus, Reply(200, "[]"),
       "error parsing status response: "},
      {"broken-off status", "GET", FakeBackend::kStatus, testing::TruncatedBody(R"({"status":)", 300),
       "error reading status response: "},
      {"key echoed in an error", "POST", FakeBackend::kStart, nullptr,
       "Quelvox start failed (401): bad key [redacted]"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeServer::Handler answer = c.answer;
    // The table's null handler marks the row whose answer is built here, with the current key in a
    // plain-text 401.
    if (!answer) answer = Reply(401, "bad key " + key_, "text/plain");
    backend_.Precede(c.method, c.path, {answer});
    auto res = Run();
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), ::testing::StartsWith(c.message_start));
    EXPECT_THAT(res.error().message(), Not(HasSubstr(key_)));
  }

  // Nothing is expected to listen on port 1, so the connection fails. The limits question comes
  // first in a run, yet the error is that of prepare: an unanswered limits question does not end
  // the run.
  auto unreachable = TranscribeAudioWithQuelvoxBackendProgress(
      Context::Background(), song(), key_, "http://127.0.0.1:1", true, "", false, nullptr);
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().message(), ::testing::StartsWith("error making prepare request: "));
  EXPECT_THAT(unreachable.error().message(), ::testing::EndsWith(". Check your network connection."));
}

// A base URL written with a trailing "/" reaches the same routes as one without.
TEST_F(QuelvoxBackendTest, TrailingSlashesOfTheBaseURLAreDropped) {
  RetrySeams seams{.clock = &clock_};
  // Two slashes are added, so dropping only one would still produce a wrong path.
  auto res = TranscribeAudioWithQuelvoxBackendProgress(
      Context::Background(), song(), key_, backend_.url() + "//", true, "", false, nullptr, seams);
  ASSERT_TRUE(res) << res.error().message();
  for (const char* path : {FakeBackend::kPrepare, FakeBackend::kStart, FakeBackend::kStatus})
    EXPECT_EQ(backend_.Requests(path).size(), 1u) << path;
}

// A request the user cancels is no network failure: the message says what happened, and the
// cancellation stays in the chain for the run to find.
TEST_F(QuelvoxBackendTest, ARequestEndedByTheContextSaysSo) {
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    testing::FakeServer server;
    Context ctx = deadline ? Context::Background().WithTimeout(300ms) : Context::Background().WithCancel();
    // Only prepare has a handler here. It never answers, so the run can end only through the
    // context.
    server.Handle(
        "POST", FakeBackend::kPrepare,
        [&ctx, deadline, hang = server.Hang()](const httplib::Request& req, httplib::Response& res) {
          // Cancelling from inside the handler ensures that the request is already under way,
          // without relying on a delay.
          if (!deadline) ctx.Cancel();
          hang(req, res);
        });
    RetrySeams seams{.clock = &clock_};
    auto res = TranscribeAudioWithQuelvoxBackendProgress(ctx, song(), key_, server.url(), true, "", false,
                                                         nullptr, seams);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              deadline ? "prepare request: context deadline exceeded" : "prepare request cancelled");
    ASSERT_TRUE(res.error().has<Cancelled>());
    // Both endings are stored as Cancelled; this flag is what tells an expired deadline from a
    // user's cancel.
    EXPECT_EQ(res.error().find<Cancelled>()->deadline_exceeded, deadline);
  }
}

TEST_F(QuelvoxBackendTest, CancellingEndsTheQueueWait) {
  // Far more rounds than the test should see, so the run cannot get out of the queue by itself.
  backend_.QueueFirstPrepares(1000);
  Context ctx = Context::Background().WithCancel();
  RetrySeams seams{.clock = &clock_};
  auto res = TranscribeAudioWithQuelvoxBackendProgress(
      ctx, song(), key_, backend_.url(), true, "", false,
      [&](const std::string& stage) {
        // The stage is reported before the queue wait is over, so cancelling here must prevent the
        // second prepare; the count of one below checks that.
        if (stage == "queued") ctx.Cancel();
      },
      seams);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().has<Cancelled>());
  EXPECT_EQ(backend_.Requests(FakeBackend::kPrepare).size(), 1u);
}

}  // namespace
}  // namespace quelvox
