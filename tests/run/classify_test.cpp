/*
 * Checks how a failed run's error is turned into a stage name and an exit-style number. The first
 * two tests make a real provider call a fake server, whose URL is passed through the provider's
 * base URL variable, and classify the error that comes back through the provider's own wrapping.
 * The last test builds its error chains by hand, so it needs neither a server nor ffmpeg. Both
 * classifiers read the same error, and each case pins the two answers together.
 */
#include "run/classify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media/process.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transcribe/provider.h"

namespace quelvox {
namespace {

// Every provider's HTTP refusals are classed alike: the status in the error chain decides, not
// the provider's wording.
TEST(ClassifyProviderErrors, StatusDecidesStageAndCodeForEveryProvider) {
  struct Route {
    const char* provider;
    const char* base_suffix;  // appended to the fake server's URL for the provider's base URL
    // The whole path as the server sees it, so it repeats the "/v1" that the openai base URL
    // already carries.
    const char* path;
  };
  const Route routes[] = {{"openai", "/v1", "/v1/audio/transcriptions"},
                          {"elevenlabs", "", "/v1/speech-to-text"}};
  struct Case {
    int status;
    std::string stage;
    int code;
  };
  // 401 and 403 share the authentication class. 429 and the 5xx answers count as transient, while
  // a plain 400 keeps the stage it happened in, "transcribing". The last two differ in stage only,
  // since both give code 1.
  const Case cases[] = {{401, "authentication", 2},  {403, "authentication", 2},  {429, "transient_error", 1},
                        {500, "transient_error", 1}, {503, "transient_error", 1}, {400, "transcribing", 1}};

  testing::TempDir dir;
  // The length is given because the header holds zero bytes: without it the string would end after
  // "RIFF" and 0x24, at 5 bytes instead of 16.
  std::string input = dir.Write("song.wav", std::string("RIFF\x24\0\0\0WAVEfake", 16));
  for (const Route& route : routes) {
    const Provider* provider = FindProvider(route.provider);
    ASSERT_NE(provider, nullptr) << route.provider;
    testing::FakeServer server;
    // Must stay in scope for all the calls of this route, and is declared after the server so that
    // the variable is restored before the server goes away.
    testing::ScopedEnv base(std::string(provider->base_url_variable), server.url() + route.base_suffix);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", route.provider, c.status));
      // The same method and path are registered again for each status, so every pass depends on
      // the newest reply being the one served.
      server.Handle("POST", route.path, testing::Reply(c.status, R"({"error":{"message":"no"}})"));
      testing::LogCapture log;
      // The input has only a RIFF header and filler, so preprocessing is switched off to let the
      // request reach the server and its status decide the outcome.
      auto res = provider->transcribe(Context::Background(),
                                      {.input = input, .api_key = "key-0123", .no_preprocess = true});
      ASSERT_FALSE(res);
      EXPECT_EQ(classifyErrorStage(res.error()), c.stage) << res.error().message();
      EXPECT_EQ(classifyErrorCode(res.error()), c.code) << res.error().message();
    }
  }
}

// Answers that only money mends are billing, whatever their status: OpenAI's used-up quota comes
// as a 429, and a 402 from any provider asks for payment.
TEST(ClassifyProviderErrors, QuotaAndCreditAnswersAreBilling) {
  struct Case {
    const char* provider;
    const char* base_suffix;
    const char* path;
    int status;
    const char* body;
    std::string stage;
    int code;
  };
  // The two 429 answers differ only in the body: "insufficient_quota" makes the first billing,
  // "rate_limit_exceeded" leaves the second transient. The 402 bodies name no known code, so there
  // the status alone has to be enough.
  const Case cases[] = {
      {"openai", "/v1", "/v1/audio/transcriptions", 429,
       R"({"error":{"message":"You exceeded your current quota","type":"insufficient_quota","code":"insufficient_quota"}})",
       "billing", 4},
      {"openai", "/v1", "/v1/audio/transcriptions", 429,
       R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})",
       "transient_error", 1},
      {"openai", "/v1", "/v1/audio/transcriptions", 402, R"({"error":{"message":"pay"}})", "billing", 4},
      {"elevenlabs", "", "/v1/speech-to-text", 402, R"({"detail":"credits"})", "billing", 4},
  };
  testing::TempDir dir;
  std::string input = dir.Write("song.wav", std::string("RIFF\x24\0\0\0WAVEfake", 16));
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.provider, c.status, c.body));
    const Provider* provider = FindProvider(c.provider);
    ASSERT_NE(provider, nullptr);
    testing::FakeServer server;
    testing::ScopedEnv base(std::string(provider->base_url_variable), server.url() + c.base_suffix);
    server.Handle("POST", c.path, testing::Reply(c.status, c.body));
    testing::LogCapture log;
    auto res = provider->transcribe(Context::Background(),
                                    {.input = input, .api_key = "key-0123", .no_preprocess = true});
    ASSERT_FALSE(res);
    EXPECT_EQ(classifyErrorStage(res.error()), c.stage) << res.error().message();
    EXPECT_EQ(classifyErrorCode(res.error()), c.code) << res.error().message();
  }
}

// Code 3 ("install ffmpeg") only when a tool could not be started; a tool that ran and failed,
// an input that is not audio, or a cancelled render give other advice.
TEST(ClassifyToolErrors, OnlyAMissingToolIsCode3) {
  // The typed ProcessExit in the chain is the sign that the tool did start. The cases below reuse
  // this error as their cause.
  const Error ran("exit status 1", Error::Typed("exit status 1", ProcessExit(1, 0)));
  struct Case {
    const char* name;
    Error err;
    std::string stage;
    int code;
  };
  // The first two errors carry no typed cause, only the text of a failed start or a missing
  // program, and give code 3. The third also mentions ffmpeg in its advice, but its chain holds a
  // ProcessExit, so it stays at 1. Unreadable input takes its stage from the third argument and
  // gives 4 even with a ProcessExit beneath it, directly or one level down.
  const Case cases[] = {
      {"ffmpeg cannot be started",
       Wrap(Error("fork/exec /opt/ffmpeg: No such file or directory"), "audio processing failed"),
       "processing", 3},
      {"ffprobe missing",
       Wrap(Error("ffprobe not found. Please install it: winget install ffprobe"), "audio processing failed"),
       "processing", 3},
      {"ffmpeg ran and failed",
       Error("audio processing failed: exit status 1. Check that ffmpeg supports the input codec", ran),
       "processing", 1},
      {"not audio while preprocessing",
       UnreadableInputError("/m/a.mp3", "Invalid data found when processing input", "preprocessing", ran),
       "preprocessing", 4},
      {"not audio while rendering",
       UnreadableInputError("/m/a.mp3", "Invalid argument", "processing",
                            Error("audio processing failed", ran)),
       "processing", 4},
      {"cancelled render",
       Error("audio processing failed: context canceled. Check that ffmpeg supports the input codec",
             Error::Typed("context canceled", Cancelled(false))),
       "processing", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyErrorStage(c.err), c.stage);
    EXPECT_EQ(classifyErrorCode(c.err), c.code);
  }
  // The message holds only the path and ffmpeg's reason; the stage and the cause's "exit status 1"
  // stay out of the text.
  EXPECT_EQ(UnreadableInputError("/m/a.mp3", "Invalid argument", "processing", ran).message(),
            "/m/a.mp3 is not audio quelvox can read (ffmpeg: Invalid argument)");
}

}  // namespace
}  // namespace quelvox
