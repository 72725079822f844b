/*
 * Reads the base URL of each outside service from the environment on every call, falling back to
 * its public address.
 */
#include "net/base_url.h"

#include "base/env.h"

namespace quelvox {

namespace {

std::string FromEnv(std::string_view name, std::string_view fallback) {
  std::string v = GetEnv(name);
  // The view passed on may point into `v`, which stays alive until the trimmed copy has been made.
  return TrimTrailingSlashes(v.empty() ? fallback : v);
}

}  // namespace

std::string OpenAIBaseURL() { return FromEnv("OPENAI_BASE_URL", "https://api.openai.com/v1"); }
std::string ElevenLabsBaseURL() { return FromEnv("ELEVENLABS_BASE_URL", "https://api.elevenlabs.io"); }
std::string AssemblyAIBaseURL() { return FromEnv("ASSEMBLYAI_BASE_URL", "https://api.assemblyai.com"); }

std::string TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace quelvox
