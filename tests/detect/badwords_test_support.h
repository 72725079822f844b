#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "detect/badwords_cache.h"
#include "detect/badwords_env.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace quelvox::testing {

inline constexpr const char* kRecordsPath = "/api/collections/words/records";
inline constexpr const char* kProtectedPath = "/api/protected/words";

// A fake backend serving the word lists, a temporary HOME for the cache, and the list sources
// pointed at them.
class BadWordsFixture {
 public:
  std::string cachePath() const { return (home.path() / ".quelvox" / "cache" / "badwords.json").string(); }
  // Writes a cache file fetched `age` ago.
  void writeCache(std::chrono::seconds age, const std::vector<std::string>& words) const {
    Json doc;
    doc["fetched_at"] = formatRFC3339NanoLocal(std::chrono::system_clock::now() - age);
    doc["words"] = words;
    writeFile(cachePath(), EncodeJSON(doc));
  }

  static void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  FakeServer server;
  TempHome home;
  // The public listing on `server`; the cache in `home`.
  BadWordsSources sources{
      .records_url = [url = server.url()] { return url + kRecordsPath + "?perPage=500"; }};
};

// {"page":n,"perPage":500,"totalPages":total,"items":[{"word":w},...]}
inline std::string RecordsPage(int page, int total, const std::vector<std::string>& words) {
  Json doc;
  doc["page"] = page;
  doc["perPage"] = 500;
  doc["totalPages"] = total;
  doc["items"] = Json::array();
  for (const auto& w : words) doc["items"].push_back({{"id", "x"}, {"word", w}});
  return EncodeJSON(doc);
}

// {"words":[{"word":w},...],"total":n}
inline std::string ProtectedList(const std::vector<std::string>& words) {
  Json doc;
  doc["words"] = Json::array();
  for (const auto& w : words) doc["words"].push_back({{"word", w}});
  doc["total"] = words.size();
  return EncodeJSON(doc);
}

}  // namespace quelvox::testing
