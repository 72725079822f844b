#include "run/env.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fake_clock.h"

namespace quelvox {
namespace {

// The request limiter paces calls to a service; an offline transcription is never held back by
// it and takes none of the service's requests.
TEST(AdmitTranscriptionTest, OnlyRemoteProvidersWaitForTheLimiter) {
  testing::FakeClock clock;
  RateLimiter limiter(1, clock);
  CLIConfig cfg;
  ProfanityDetector detector;
  std::ostringstream out;
  Reporter reporter(false, 1, "test", "test", out, out);
  const std::string no_key;
  PipelineEnv env{cfg, detector, limiter, no_key, reporter, ProviderWords()};

  cfg.provider = "local";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(admitTranscription(Context::Background(), env));
  EXPECT_TRUE(clock.sleeps().empty());

  cfg.provider = "openai";
  ASSERT_TRUE(admitTranscription(Context::Background(), env));
  EXPECT_TRUE(clock.sleeps().empty()) << "the offline calls used up the service's requests";
  ASSERT_TRUE(admitTranscription(Context::Background(), env));
  EXPECT_FALSE(clock.sleeps().empty());
}

}  // namespace
}  // namespace quelvox
