/*
 * Exercises the ElevenLabs transcription path at two levels. Plain tests hand JSON bodies and
 * status codes straight to the decoder, the word builder and the error mapper, while the fixture
 * tests make the whole call against a fake HTTP server. The fixture points ELEVENLABS_BASE_URL at
 * that server and TMPDIR at an empty directory, so a test can look at the request sent, the result
 * or error returned, and what is left on disk. Tests that expect an answer register a handler for
 * kPath before they call Run, and Run leaves the captured log text in log_ for the assertions
 * after it.
 */
#include "transcribe/elevenlabs.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "net/retry.h"
#include "support/audio.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using ::testing::EndsWith;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using ::testing::StartsWith;

// Errors and logs are searched for this text, so it has to be distinctive enough not to turn up in
// them by chance.
constexpr const char* kKey = "xi-test-0123456789abcdef";
constexpr const char* kPath = "/v1/speech-to-text";

TEST(BuildElevenLabsWordsTest, ChunksThenWordsWithWordsAndAudioEventsOnly) {
  auto answer = decodeElevenLabsResponse(R"({"text":"Hi there","language_code":"en","chunks":[
      {"type":"word","text":"Hi","start":0.1,"end":0.4,"speaker_id":"s1"}],
    "words":[
      {"type":"Word","text":"Hi","start":0.1,"end":0.4},
      {"type":"spacing","text":" ","start":0.4,"end":0.5},
      {"type":"WORD","text":"there,","start":0.5,"end":0.9},
      {"type":"","text":"untyped","start":1,"end":1.2},
      {"type":"","text":"","start":1.2,"end":1.3},
      null,
      {"type":"audio_event","text":"laughter","start":1.5,"end":2.5},
      {"type":"punctuation","text":"!","start":2.5,"end":2.5}]})");
  // The null entry in the list must be tolerated here, although an entry of another wrong type,
  // such as a number, makes decoding fail in the next test.
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->text, "Hi there");
  auto words = buildElevenLabsWords(*answer);
  // Chunk entries come first and duplicates are not merged, so "Hi" is expected twice. The type is
  // matched without regard to case, and an empty type counts as a word as long as it has text.
  // Spacing, punctuation, null and textless entries give nothing. An audio event is put in
  // brackets and flagged for review, since it is a sound and not a spoken word.
  std::vector<Word> want = {
      {.word = "Hi", .start = 0.1, .end = 0.4, .confidence = 1},
      {.word = "Hi", .start = 0.1, .end = 0.4, .confidence = 1},
      {.word = "there,", .start = 0.5, .end = 0.9, .confidence = 1},
      {.word = "untyped", .start = 1, .end = 1.2, .confidence = 1},
      {.word = "[laughter]",
       .start = 1.5,
       .end = 2.5,
       .confidence = 1,
       .needs_review = true,
       .review_reason = "Audio Event"},
  };
  EXPECT_EQ(words, want);

  // An answer with no words is a valid result, not a decoding error.
  auto empty = decodeElevenLabsResponse(R"({"text":"","words":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(buildElevenLabsWords(*empty).empty());
}

TEST(DecodeElevenLabsResponseTest, RejectsWrongTypes) {
  // The empty body and the HTML are not JSON at all, "[1,2]" is valid JSON but no object, and the
  // rest are objects with a wrongly typed value at the top level, in a list or inside an entry.
  for (const char* body : {"", "[1,2]", "<html>", R"({"text":5})", R"({"words":{}})", R"({"words":[5]})",
                           R"({"words":[{"start":"soon"}]})", R"({"chunks":[{"text":["a"]}]})"}) {
    EXPECT_FALSE(decodeElevenLabsResponse(body)) << body;
  }
}

TEST(ElevenLabsErrorTest, StatusesMapToCodesAndClasses) {
  struct Case {
    int status;
    std::string text;
    bool auth, retryable;
  };
  // 402, 403 and 429 have a code of their own and the others share [001]. That text alone does not
  // tell the class: 401 is an auth error, 503 can be retried and 504 is neither.
  for (const auto& c : std::vector<Case>{{402, "[002] Insufficient credits", false, false},
                                         {403, "[003] Content policy violation", true, false},
                                         {429, "[009] Service temporarily busy", false, true},
                                         {401, "[001] Transcription service error", true, false},
                                         {503, "[001] Transcription service error", false, true},
                                         {504, "[001] Transcription service error", false, false}}) {
    SCOPED_TRACE(c.status);
    // Wrapping puts another error on top, so find, statusCodeOf and the two class checks must
    // search the whole chain to pass. cause() steps one layer down to reach the bare message.
    Error err = Wrap(mapElevenLabsError(c.status, "B").ToError(), "transcribing");
    EXPECT_EQ(err.cause()->message(), c.text);
    // The raw status and body are kept here, apart from the message, which holds just the code and
    // the fixed text.
    EXPECT_EQ(err.find<elevenLabsError>()->internal_reason, fmt::format("status={} body=B", c.status));
    EXPECT_EQ(statusCodeOf(err), c.status);
    EXPECT_EQ(IsAuthError(err), c.auth);
    EXPECT_EQ(IsRetryable(err), c.retryable);
  }
}

// A fake ElevenLabs API reached through ELEVENLABS_BASE_URL, and an input file.
class TranscribeElevenLabsTest : public ::testing::Test {
 protected:
  // The base URL ends in a slash and kPath starts with one, so the client has to join them without
  // doubling it. The URL quoted in SilentServerWaitEndsWithTheContext shows the expected form.
  TranscribeElevenLabsTest()
      : base_url_("ELEVENLABS_BASE_URL", server_.url() + "/"), tmpdir_("TMPDIR", tmp_.path().string()) {
    // The length is given because the literal contains NUL bytes: without it the string would end
    // after the first five characters instead of holding all 16.
    input_ = dir_.Write("song.wav", std::string("RIFF\x24\0\0\0WAVEfake", 16));
  }

  // By default the input is sent as it is, because its 16 bytes are no decodable audio; tests of
  // the preparation step pass no_preprocess as false and supply their own file. The capture spans
  // just this call, so log_ holds the output of the latest Run alone.
  Result<TranscriptionResult> Run(const std::string& language = "", bool no_preprocess = true,
                                  bool flac = false, const Context& ctx = Context::Background()) {
    testing::LogCapture log;
    auto res = TranscribeAudioWithElevenLabs(ctx, input_, kKey, language, no_preprocess, flac);
    log_ = log.text();
    return res;
  }

  // The order of these members matters. C++ initialises them as declared, and base_url_ and
  // tmpdir_ need the server's URL and the temporary path. Destruction runs in reverse, so the
  // overrides go before the things they point to.
  FakeServer server_;
  testing::TempDir dir_, tmp_;
  testing::ScopedEnv base_url_, tmpdir_;
  std::string input_, log_;
};

TEST_F(TranscribeElevenLabsTest, SendsTheFormAndBuildsTheResult) {
  // The spacing entry has no times, which must not make the answer invalid.
  server_.Handle("POST", kPath, Reply(200, R"({"text":"oh damn","words":[
      {"type":"word","text":"oh","start":0.2,"end":0.4},{"type":"spacing","text":" "},
      {"type":"word","text":"damn","start":0.5,"end":0.8}]})"));
  auto res = Run();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->provider, "elevenlabs");
  EXPECT_EQ(res->text, "oh damn");
  ASSERT_EQ(res->words.size(), 2u);
  EXPECT_EQ(res->words[1], (Word{.word = "damn", .start = 0.5, .end = 0.8, .confidence = 1}));
  // The raw value is a WhisperResponse for this provider too. The pointer form of any_cast gives
  // null for another type instead of throwing, so the next line can report it.
  const auto* raw = std::any_cast<WhisperResponse>(&res->raw);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->words, res->words);
  EXPECT_EQ(log_, "");

  auto req = server_.requests().at(0);
  EXPECT_EQ(req.Header("xi-api-key"), kKey);
  EXPECT_THAT(req.Header("Content-Type"), StartsWith("multipart/form-data; boundary="));
  std::map<std::string, std::string> parts;
  for (const auto& p : req.parts) parts.emplace(p.name, p.content);
  // Comparing the whole map also catches a missing or additional field name. Run passed an empty
  // language, which is sent as "en".
  EXPECT_EQ(parts, (std::map<std::string, std::string>{{"file", testing::ReadFile(input_)},
                                                       {"model_id", "scribe_v2"},
                                                       {"timestamps_granularity", "word"},
                                                       {"language_code", "en"},
                                                       {"tag_audio_events", "true"}}));
  EXPECT_EQ(req.Part("file")->filename, "song.wav");

  ASSERT_TRUE(Run("de"));
  EXPECT_EQ(server_.requests().at(1).Part("language_code")->content, "de");
  EXPECT_TRUE(std::filesystem::exists(input_));  // the input itself is never deleted
}

TEST_F(TranscribeElevenLabsTest, ErrorStatusGivesTheMappedErrorAndOneLogLine) {
  // This server would answer with a valid empty transcript, so a followed redirect would turn the
  // last case into a success and also raise the request count checked at the end.
  FakeServer elsewhere;
  elsewhere.Handle("POST", kPath, Reply(200, R"({"text":"","words":[]})"));
  struct Case {
    FakeServer::Handler handler;
    std::string message, log;
  };
  std::vector<Case> cases = {
      {Reply(402, "B"), "[002] Insufficient credits",
       "[transcription] provider=elevenlabs level=error code=002 reason=status=402 body=B\n"},
      {Reply(401, std::string(R"({"detail":"invalid key )") + kKey + R"("})"),
       "[001] Transcription service error",
       R"([transcription] provider=elevenlabs level=error code=001 reason=status=401 body={"detail":"invalid key [redacted]"})"
       "\n"},
      // A redirect to another origin is not followed, so the key never reaches it.
      {testing::Redirect(elsewhere.url() + kPath, 307), "[001] Transcription service error",
       "[transcription] provider=elevenlabs level=error code=001 reason=status=307 body="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    server_.Handle("POST", kPath, c.handler);
    auto res = Run();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.message);
    // A prefix is matched because the redirect case leaves open what follows "body=".
    EXPECT_THAT(log_, StartsWith(c.log));
    EXPECT_THAT(log_, Not(HasSubstr(kKey)));
    EXPECT_NE(res.error().find<elevenLabsError>(), nullptr);
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(TranscribeElevenLabsTest, BrokenServersEndInTheMatchingError) {
  testing::RawServer not_http("SSH-2.0-OpenSSH_9.2\r\n");
  struct Case {
    std::string name;
    FakeServer::Handler handler;  // null: the raw server above answers
    std::string prefix, suffix;
  };
  const std::string network = ". Check your network connection and try again.";
  // The prefix names the stage that failed: no usable HTTP response, a body that broke off, or a
  // body that could not be decoded. The \x01 in the second case is not allowed inside a JSON
  // string, so parsing fails on a body that contains the key, and the message must still not show
  // it. An empty suffix matches any ending.
  std::vector<Case> cases = {
      {"garbage", testing::Garbage(),
       "error parsing response: ", ". The provider returned unexpected data; try again or switch providers."},
      {"answer quoting the key", Reply(200, std::string(R"({"text":")") + kKey + "\x01\"}"),
       "error parsing response: ", ". The provider returned unexpected data; try again or switch providers."},
      {"wrong shape", Reply(200, R"({"words":[{"type":"word","start":"soon"}]})"),
       "error parsing response: words entry 0: field \"start\" must be a number", ""},
      {"broken off", testing::TruncatedBody(R"({"text":"he)", 400), "error reading response: Post \"",
       network},
      {"not HTTP", nullptr, "error making request: Post \"" + not_http.url() + kPath + "\": ", network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so the override is gone before another case starts.
    std::optional<testing::ScopedEnv> raw_url;
    if (c.handler) {
      server_.Handle("POST", kPath, c.handler);
    } else {
      raw_url.emplace("ELEVENLABS_BASE_URL", not_http.url());
    }
    auto res = Run();
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), StartsWith(c.prefix));
    EXPECT_THAT(res.error().message(), EndsWith(c.suffix));
    EXPECT_THAT(res.error().message(), Not(HasSubstr(kKey)));
    // A 200 answer that cannot be used is not an HTTP status error, so no status is attached and
    // nothing is logged.
    EXPECT_FALSE(res.error().has<HTTPStatus>());
    EXPECT_EQ(log_, "");
  }
}

TEST_F(TranscribeElevenLabsTest, SilentServerWaitEndsWithTheContext) {
  server_.Handle("POST", kPath, server_.Hang());
  Context cancel = Context::Background().WithCancel();
  // Waits until the server has counted the request, so that the cancellation lands during the wait
  // for an answer and not before sending.
  std::thread canceller([&] {
    while (server_.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.Cancel();
  });
  auto cancelled = Run("", true, false, cancel);
  // Must come before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(),
            "error making request: Post \"" + server_.url() + kPath +
                "\": context canceled. Check your network connection and try again.");
  EXPECT_TRUE(cancelled.error().has<Cancelled>());

  // An expired deadline counts as Cancelled as well; just the message tells it from an explicit
  // cancel.
  auto late = Run("", true, false, Context::Background().WithTimeout(std::chrono::milliseconds(200)));
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(), HasSubstr("context deadline exceeded"));
  EXPECT_TRUE(late.error().has<Cancelled>());
}

TEST_F(TranscribeElevenLabsTest, MissingKeyOrInputFailsBeforeSending) {
  auto no_key = TranscribeAudioWithElevenLabs(Context::Background(), input_, "", "en", true, false);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(),
            "elevenlabs API key not set. Run 'quelvox setup' or export ELEVENLABS_API_KEY=...");

  input_ = dir_.file("missing.wav");
  auto no_file = Run();
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().message(),
            "error opening file: open " + input_ +
                ": no such file or directory. Check that the file exists and is readable.");

  // With no_preprocess false the file goes through audio preparation first, and that is where text
  // posing as a WAV fails.
  input_ = dir_.Write("notes.wav", "this is not audio");
  auto bad_audio = Run("", false, false);
  ASSERT_FALSE(bad_audio);
  EXPECT_THAT(bad_audio.error().message(),
              StartsWith("error preprocessing: error preprocessing audio for transcription: "));
  EXPECT_THAT(bad_audio.error().message(),
              EndsWith(". Check that ffmpeg is installed and the input file is a supported audio format."));
  // Covers all three calls above: none of them may have reached the server.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(TranscribeElevenLabsTest, FileThatCannotBeReadWhileSentIsACopyError) {
  server_.Handle("POST", kPath, Reply(200, R"({"text":"","words":[]})"));
  input_ = dir_.path().string();  // a directory opens, but cannot be read
  // The read fails on the local side while the request is being sent. It has to be reported as
  // such, not as a network failure or a cancellation.
  auto res = Run();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "error copying file content: read " + input_ + ": is a directory");
  EXPECT_FALSE(res.error().has<Cancelled>());
}

TEST_F(TranscribeElevenLabsTest, PreparedIntermediateIsSentAndAlwaysRemoved) {
  input_ = dir_.file("tone.wav");
  testing::MakeSine(input_, 1.0);
  // The intermediate file has to disappear after a success and after an error answer alike.
  for (int status : {200, 429}) {
    SCOPED_TRACE(status);
    server_.Handle("POST", kPath, Reply(status, R"({"text":"","words":[]})"));
    auto res = Run("", false, true);
    EXPECT_EQ(res.has_value(), status == 200);
    // The server keeps the requests of both rounds, so the last one belongs to the current status.
    auto req = server_.requests().back();
    const auto* file = req.Part("file");
    ASSERT_NE(file, nullptr);
    EXPECT_THAT(file->filename, StartsWith("tone_fasttranscribe_"));
    EXPECT_THAT(file->filename, EndsWith(".flac"));
    // Shows that the intermediate still had its content when it was sent, so removal came
    // afterwards.
    EXPECT_GT(file->content.size(), 100u);
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  }
}

}  // namespace
}  // namespace quelvox
