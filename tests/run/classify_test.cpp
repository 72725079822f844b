#include "run/classify.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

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
    const char* path;
  };
  const Route routes[] = {{"openai", "/v1", "/v1/audio/transcriptions"},
                          {"elevenlabs", "", "/v1/speech-to-text"}};
  struct Case {
    int status;
    std::string stage;
    int code;
  };
  const Case cases[] = {{401, "authentication", 2},  {403, "authentication", 2},  {429, "transient_error", 1},
                        {500, "transient_error", 1}, {503, "transient_error", 1}, {400, "transcribing", 1}};

  testing::TempDir dir;
  std::string input = dir.Write("song.wav", std::string("RIFF\x24\0\0\0WAVEfake", 16));
  for (const Route& route : routes) {
    const Provider* provider = FindProvider(route.provider);
    ASSERT_NE(provider, nullptr) << route.provider;
    testing::FakeServer server;
    testing::ScopedEnv base(std::string(provider->base_url_variable), server.url() + route.base_suffix);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", route.provider, c.status));
      server.Handle("POST", route.path, testing::Reply(c.status, R"({"error":{"message":"no"}})"));
      testing::LogCapture log;
      auto res = provider->transcribe(Context::Background(),
                                      {.input = input, .api_key = "key-0123", .no_preprocess = true});
      ASSERT_FALSE(res);
      EXPECT_EQ(classifyErrorStage(res.error()), c.stage) << res.error().message();
      EXPECT_EQ(classifyErrorCode(res.error()), c.code) << res.error().message();
    }
  }
}

}  // namespace
}  // namespace quelvox
