/*
 * Exercises the OpenAI transcription path, first the word builder alone and then the whole call.
 * The table test feeds reported times to buildWhisperWords and checks the windows estimated for
 * words whose start and end are equal. The fixture tests send requests to a fake server through
 * OPENAI_BASE_URL and check the form, the result, the errors, the log and the temporary directory.
 * Tests that expect an answer register a handler before Run, and those that check the log open a
 * LogCapture first, because Run does not capture it.
 */
#include "transcribe/openai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "net/retry.h"
#include "support/audio.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kKey = "sk-test-0123456789abcdef";
constexpr const char* kPath = "/v1/audio/transcriptions";

// The expected times and review flag of one output word. Its text is not repeated here, because
// output and input words correspond by index.
struct Span {
  double start, end;
  bool review;
};

TEST(BuildWhisperWordsTest, KeepsTimedWordsAndEstimatesZeroLengthOnes) {
  struct Case {
    std::string name;
    std::vector<OpenAIWord> in;
    std::vector<Span> want;
  };
  // An estimated window runs from the previous word's end to the next word's start, or from the
  // word's own time where there is no neighbour, with half the mean word length plus 0.15 s added
  // on each side. Without a timed word the mean is 0.3 s, so the lone word at 2.0 gets 0.15 + 0.15
  // each way: 1.7 to 2.3. The zero-length first word has a mean of 0.5 and would span -0.4 to 0.4,
  // so its start is raised to 0.
  std::vector<Case> cases = {
      {"no words", {}, {}},
      {"timed words keep their times, even short ones",
       {{"a", 1.0, 1.1}, {"b", 1.1, 1.9}},
       {{1.0, 1.1, false}, {1.1, 1.9, false}}},
      {"lone zero-length word uses the default mean", {{"a", 2.0, 2.0}}, {{1.7, 2.3, true}}},
      {"zero-length first word never starts before 0",
       {{"a", 0, 0}, {"b", 0, 0.5}},
       {{0, 0.4, true}, {0, 0.5, false}}},
      // mean 0.5: the window spans the gap plus 0.25 + 0.15 on each side.
      {"gap between neighbours is covered",
       {{"a", 1.0, 1.5}, {"b", 2.0, 2.0}, {"c", 3.0, 3.5}},
       {{1.0, 1.5, false}, {1.1, 3.4, true}, {3.0, 3.5, false}}},
      // Each estimate uses the other word's reported times, not its estimated window.
      {"all zero-length words use reported neighbours",
       {{"a", 1.0, 1.0}, {"b", 2.0, 2.0}},
       {{0.7, 2.3, true}, {0.7, 2.3, true}}},
      // The word without an end is left to the repair of every provider's words; its start
      // bounds the gap, and only c's length makes the mean.
      {"a neighbour without an end neither widens the window nor skews the mean",
       {{"a", 5.0, 0}, {"b", 6.0, 6.0}, {"c", 7.0, 7.5}},
       {{5.0, 0, false}, {4.6, 7.4, true}, {7.0, 7.5, false}}},
      // g = 0.5 * (0.3 + 0.01) gives 0.31 s, widened to 0.4 s around the word.
      {"short estimate is widened",
       {{"a", 0.99, 1.0}, {"b", 1.0, 1.0}, {"c", 1.0, 1.01}},
       {{0.99, 1.0, false}, {0.8, 1.2, true}, {1.0, 1.01, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildWhisperWords(c.in);
    // An ASSERT, because the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].word, c.in[i].word);
      // Sums such as 0.25 + 0.15 are not exact in binary, so the times are compared with a tiny
      // tolerance.
      EXPECT_NEAR(got[i].start, c.want[i].start, 1e-9);
      EXPECT_NEAR(got[i].end, c.want[i].end, 1e-9);
      EXPECT_EQ(got[i].needs_review, c.want[i].review);
      EXPECT_EQ(got[i].confidence, 1.0);
      EXPECT_EQ(got[i].action, "");
      // A reason is present exactly when the word is flagged for review.
      EXPECT_EQ(got[i].review_reason.empty(), !c.want[i].review);
    }
  }
  // The reported time is rounded to three decimals: 12.3456 becomes 12.346.
  EXPECT_EQ(buildWhisperWords({{"x", 12.3456, 12.3456}})[0].review_reason,
            "Word has uncertain timing (Whisper reported 12.346s). Muting window is estimated.");
}

// A fake OpenAI API reached through OPENAI_BASE_URL, and an input file.
class TranscribeAudioTest : public ::testing::Test {
 protected:
  // Here the base URL already contains /v1/, so the client must add just the rest of kPath.
  TranscribeAudioTest()
      : base_url_("OPENAI_BASE_URL", server_.url() + "/v1/"), tmpdir_("TMPDIR", tmp_.path().string()) {
    // The explicit length keeps the NUL bytes in the literal. The log line checked below gives the
    // same size of 16 bytes.
    input_ = dir_.Write("song.wav", std::string("RIFF\x24\0\0\0WAVEfake", 16));
  }

  bool TmpEmpty() const { return std::filesystem::is_empty(tmp_.path()); }

  Result<TranscriptionResult> Run(const std::string& language = "", bool no_preprocess = true,
                                  bool flac = false, const Context& ctx = Context::Background()) {
    return TranscribeAudio(ctx, input_, kKey, language, no_preprocess, flac);
  }

  // The server and directories are declared before the overrides because those are initialised
  // from them.
  FakeServer server_;
  testing::TempDir dir_, tmp_;
  testing::ScopedEnv base_url_, tmpdir_;
  std::string input_;
};

TEST_F(TranscribeAudioTest, SendsTheWhisperFormAndBuildsTheResult) {
  server_.Handle("POST", kPath, testing::Reply(200, R"({"task":"transcribe","text":"Hello big world","words":[
                   {"word":"Hello","start":0.5,"end":1.0},{"word":"big","start":1.2,"end":1.2},
                   {"word":"world","start":1.5,"end":2.0}],"segments":[]})"));
  testing::LogCapture log;
  auto res = Run();

  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->provider, "openai");
  EXPECT_EQ(res->text, "Hello big world");
  ASSERT_EQ(res->words.size(), 3u);
  EXPECT_EQ(res->words[0], (Word{.word = "Hello", .start = 0.5, .end = 1.0, .confidence = 1.0}));
  // "big" starts and ends at 1.2, so its window is estimated. Its neighbours are 0.5 s long each,
  // which pads the gap from 1.0 to 1.5 by 0.4 s on both sides: 0.6 to 1.9.
  EXPECT_TRUE(res->words[1].needs_review);
  const auto* raw = std::any_cast<WhisperResponse>(&res->raw);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->text, res->text);
  // The raw response carries the finished words, estimates included, and not the times as the
  // server sent them.
  EXPECT_EQ(raw->words, res->words);

  auto req = server_.requests().at(0);
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kKey);
  std::map<std::string, std::string> fields;
  for (const auto& p : req.parts) fields[p.name] = p.content;
  // Comparing the whole map also catches a missing or additional field name. The empty language
  // passed by Run is sent as "en".
  EXPECT_EQ(
      fields,
      (std::map<std::string, std::string>{
          {"model", "whisper-1"},
          {"file", testing::ReadFile(input_)},
          {"prompt", "Please focus on accurate word-level timestamps. Each word's timing should be precise."},
          {"response_format", "verbose_json"},
          {"language", "en"},
          {"timestamp_granularities[]", "word"}}));
  EXPECT_EQ(req.Part("file")->filename, "song.wav");
  EXPECT_EQ(log.text(), "Processing file: " + input_ + " (size: 16 bytes)\n");
  EXPECT_TRUE(std::filesystem::exists(input_));  // the input itself is never deleted

  // Comes after the log check, because the capture is still open and another call could add to its
  // text.
  ASSERT_TRUE(Run("de"));
  EXPECT_EQ(server_.requests().at(1).Part("language")->content, "de");
}

TEST_F(TranscribeAudioTest, AnswerWithoutWordsGivesTheTextAlone) {
  // The "words" field is absent altogether, which counts as an empty list and not as a decoding
  // error.
  server_.Handle("POST", kPath, testing::Reply(200, R"({"text":"la la"})"));
  auto res = Run();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->text, "la la");
  EXPECT_TRUE(res->words.empty());
}

TEST_F(TranscribeAudioTest, MissingKeyOrInputFailsBeforeSending) {
  // Calls the function directly, because Run passes kKey.
  auto no_key = TranscribeAudio(Context::Background(), input_, "", "en", true, false);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(),
            "openai API key not set. Run 'quelvox setup' or export OPENAI_API_KEY=...");

  input_ = dir_.file("missing.wav");
  auto no_file = Run();
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().message(),
            "error opening file: open " + input_ +
                ": no such file or directory. Check that the file exists and is readable.");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(TranscribeAudioTest, BadAnswersGiveClearErrorsWithoutTheKey) {
  struct Case {
    std::string name;
    FakeServer::Handler handler;
    std::string want_prefix;
    std::optional<int> status;  // the HTTP status the error carries
  };
  // For an error status the message uses the best the body offers: the message inside the JSON
  // error, otherwise the body in quotes, otherwise the status alone. An answer with status 200
  // that cannot be decoded carries no status, hence nullopt. The first case echoes the key, which
  // has to come back as [redacted].
  std::vector<Case> cases = {
      {"api error",
       testing::Reply(401, std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey +
                               R"(","type":"invalid_request_error"}})"),
       "error transcribing audio: openai API error (HTTP 401): Incorrect API key provided: [redacted]", 401},
      {"wrong status with html", testing::Reply(502, "<html>Bad gateway</html>", "text/html"),
       "error transcribing audio: openai API error (HTTP 502): \"<html>Bad gateway</html>\"", 502},
      {"empty error answer", testing::Reply(500, ""), "error transcribing audio: openai API error (HTTP 500)",
       500},
      {"garbage", testing::Garbage(),
       "error transcribing audio: error decoding transcription response: ", std::nullopt},
      {"wrong shape", testing::Reply(200, R"({"text":"x","words":[{"word":"a","start":"soon"}]})"),
       "error transcribing audio: error decoding transcription response: word 0: field \"start\" must be a "
       "number",
       std::nullopt},
      {"truncated", testing::TruncatedBody(R"({"text":"hel)", 400),
       "error transcribing audio: Post \"" + server_.url() + kPath + "\": ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle("POST", kPath, c.handler);
    testing::LogCapture log;
    auto res = Run();
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), StartsWith(c.want_prefix));
    EXPECT_THAT(res.error().message(), Not(HasSubstr(kKey)));
    EXPECT_THAT(log.text(), Not(HasSubstr(kKey)));
    // Compares optionals, so the nullopt cases fail if the error carries any status at all.
    EXPECT_EQ(statusCodeOf(res.error()), c.status);
  }
}

TEST_F(TranscribeAudioTest, CancelEndsASilentServerWait) {
  server_.Handle("POST", kPath, server_.Hang());
  Context ctx = Context::Background().WithCancel();
  // Cancels once the request has been counted, so the call is then waiting for an answer that does
  // not come.
  std::thread canceller([&] {
    while (server_.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.Cancel();
  });
  testing::LogCapture log;
  auto res = Run("", true, false, ctx);
  // Joined before the first ASSERT, which could return early and destroy a running thread.
  canceller.join();
  ASSERT_FALSE(res);
  // The full message is compared: unlike the ElevenLabs path, this one adds no advice about the
  // network connection.
  EXPECT_EQ(res.error().message(),
            "error transcribing audio: Post \"" + server_.url() + kPath + "\": context canceled");
  EXPECT_TRUE(res.error().has<Cancelled>());
}

TEST_F(TranscribeAudioTest, PreparedIntermediateIsSentAndAlwaysRemoved) {
  input_ = dir_.file("tone.wav");
  testing::MakeSine(input_, 1.0);
  struct Case {
    bool flac;
    int status;
    std::string suffix;
  };
  // The two rounds pair each output format with a different outcome: FLAC with a success, OGG with
  // a server error. The intermediate must be gone after both.
  for (const Case& c : std::vector<Case>{{true, 200, ".flac"}, {false, 500, ".ogg"}}) {
    SCOPED_TRACE(c.suffix);
    server_.Handle("POST", kPath, testing::Reply(c.status, R"({"text":"","words":[]})"));
    testing::LogCapture log;
    auto res = Run("", false, c.flac);
    EXPECT_EQ(res.has_value(), c.status == 200);
    // Requests add up over the rounds, so the last one is the current one.
    auto req = server_.requests().back();
    const auto* file = req.Part("file");
    ASSERT_NE(file, nullptr);
    EXPECT_THAT(file->filename, StartsWith("tone_fasttranscribe_"));
    EXPECT_THAT(file->filename, ::testing::EndsWith(c.suffix));
    // The file must have had real content when it was sent, so it cannot have been removed too
    // early.
    EXPECT_GT(file->content.size(), 100u);
    EXPECT_TRUE(TmpEmpty());
  }
}

TEST_F(TranscribeAudioTest, FailedPreparationIsReportedAndLeavesNothing) {
  input_ = dir_.Write("notes.wav", "this is not audio");
  // The content decides, not the .wav name. Preparation fails, so there must be no request and no
  // partly written output left behind.
  auto res = Run("", false, false);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(),
              StartsWith("error preprocessing: error preprocessing audio for transcription: "));
  EXPECT_THAT(res.error().message(),
              ::testing::EndsWith(". Check that ffmpeg is installed and the input file is a supported audio "
                                  "format."));
  EXPECT_TRUE(TmpEmpty());
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace quelvox
