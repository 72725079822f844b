#include "net/base_url.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.h"

namespace quelvox {
namespace {

TEST(BaseURLTest, ReadsTheEnvironmentWithDefaultsAndTrimsSlashes) {
  struct Case {
    const char* var;
    std::function<std::string()> get;
    std::string fallback;
  };
  for (const Case& c : std::vector<Case>{
           {"OPENAI_BASE_URL", OpenAIBaseURL, "https://api.openai.com/v1"},
           {"ELEVENLABS_BASE_URL", ElevenLabsBaseURL, "https://api.elevenlabs.io"},
           {"ASSEMBLYAI_BASE_URL", AssemblyAIBaseURL, "https://api.assemblyai.com"},
       }) {
    SCOPED_TRACE(c.var);
    {
      testing::ScopedEnv unset(c.var, std::nullopt);
      EXPECT_EQ(c.get(), c.fallback);
    }
    {
      testing::ScopedEnv empty(c.var, "");
      EXPECT_EQ(c.get(), c.fallback);
    }
    testing::ScopedEnv set(c.var, "http://127.0.0.1:8080/v1//");
    EXPECT_EQ(c.get(), "http://127.0.0.1:8080/v1");
  }
}

}  // namespace
}  // namespace quelvox
