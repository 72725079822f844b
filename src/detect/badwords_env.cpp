/*
 * Works out the address, cache path and clock at each call and stores none of them here: a member
 * that is set wins outright, and only an unset one leads to the environment, home directory or
 * real clock.
 */
#include "detect/badwords_env.h"

#include <filesystem>

#include "base/env.h"
#include "net/backend.h"
#include "net/base_url.h"

namespace quelvox {

std::string BadWordsSources::RecordsURL() const {
  if (records_url) return records_url();
  std::string base = GetEnv("QUELVOX_WORDS_BASE_URL");
  return BackendURL(base.empty() ? kDefaultBackendBaseURL : base,
                    "/api/collections/words/records?perPage=500");
}

std::optional<std::string> BadWordsSources::CachePath() const {
  if (cache_path) return cache_path();
  auto home = HomeDir();
  if (!home) return std::nullopt;
  return (std::filesystem::path(*home) / ".quelvox" / "cache" / "badwords.json").string();
}

Clock& BadWordsSources::TimeSource() const { return clock ? *clock : RealClock(); }

}  // namespace quelvox
