/*
 * Checks the cache file for the bad word list: how its times are written and read, how it is
 * saved, and when it may be used. A save stamps the words with the current time, a load returns
 * words and time together or nothing at all, and isFresh compares that time with a moment the
 * caller passes in. The time tests fix the time zone, because the text is written in local time.
 * Each cache test gets its path from a fixture whose sources go into the save and load calls.
 */
#include "detect/badwords_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "badwords_test_support.h"

namespace quelvox {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Sets TZ for the lifetime of the value.
class ScopedTZ {
 public:
  // The member is set before the body runs, so tzset picks up the new zone. Without that call the
  // C library could go on using the zone it read earlier.
  explicit ScopedTZ(const std::string& tz) : env_("TZ", tz) { tzset(); }
  ~ScopedTZ() { tzset(); }

 private:
  testing::ScopedEnv env_;
};

// The clock's own unit may be coarser than a nanosecond, so the sum needs an explicit cast.
std::chrono::system_clock::time_point At(int64_t unix_seconds, int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(unix_seconds) +
                                                                      std::chrono::nanoseconds(nanos)));
}

TEST(BadWordsCacheTimeTest, FormatsLocalTimeWithNanosecondsAndReadsItBack) {
  // In this notation the sign is reversed: CET-1 means one hour ahead of UTC. It names no summer
  // time, so the offset is +01:00 in May as well.
  ScopedTZ tz("CET-1");
  struct Case {
    std::chrono::system_clock::time_point t;
    std::string want;
  };
  // 1780000000 is 2026-05-28T20:26:40Z.
  for (const auto& c : std::vector<Case>{{At(1780000000), "2026-05-28T21:26:40+01:00"},
                                         {At(1780000000, 120'000'000), "2026-05-28T21:26:40.12+01:00"},
                                         {At(1780000000, 1), "2026-05-28T21:26:40.000000001+01:00"}}) {
    // The fraction loses its trailing zeros: 120,000,000 ns is written as .12, and a whole second
    // has no fraction at all.
    EXPECT_EQ(formatRFC3339NanoLocal(c.t), c.want);
    auto back = parseRFC3339(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(back->fetched_at, c.t);
    // The display text leaves out the fraction but keeps the offset that was read, not the one of
    // the current zone.
    EXPECT_EQ(cacheTimeText(*back), "2026-05-28T21:26:40+01:00");
  }
  ScopedTZ utc("UTC0");
  EXPECT_EQ(formatRFC3339NanoLocal(At(1780000000)), "2026-05-28T20:26:40Z");
}

TEST(BadWordsCacheTimeTest, ParsesZonesAndRejectsMalformedTimes) {
  auto minus = parseRFC3339("2026-01-02T03:04:05.5-07:30");
  ASSERT_TRUE(minus);
  // The number is 03:04:05 read as UTC. A zone of -07:30 is behind UTC, so 7 hours and 30 minutes
  // are added.
  EXPECT_EQ(minus->fetched_at, At(1767323045 + 7 * 3600 + 1800, 500'000'000));
  EXPECT_EQ(cacheTimeText(*minus), "2026-01-02T03:04:05-07:30");
  EXPECT_EQ(cacheTimeText(*parseRFC3339("2026-01-02T03:04:05+00:00")), "2026-01-02T03:04:05Z");

  // Besides missing parts, these cover days and months that do not exist, a dot without digits, an
  // offset without a colon and text after the end.
  for (const char* bad : {"", "2026-01-02", "2026-01-02 03:04:05Z", "2026-01-02T03:04:05",
                          "2026-02-30T00:00:00Z", "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0100",
                          "2026-01-02T03:04:05Zjunk", "2026-13-02T03:04:05Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(BadWordsCacheTest, SaveWritesTheCompactFileThroughARenameAndLoadReadsIt) {
  testing::BadWordsFixture fx;
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(saveBadWordsCache({"damn", "son of a"}, fx.sources));

  std::string text = testing::ReadFile(fx.cachePath());
  // The whole file must match, so field order and the absence of spaces are fixed too.
  EXPECT_THAT(text, MatchesRegex(R"(\{"fetched_at":"[-0-9T:.+Z]+","words":\["damn","son of a"\]\})"));
  auto dir = std::filesystem::path(fx.cachePath()).parent_path();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary file left
  struct stat st {};
  ASSERT_EQ(stat(fx.cachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto cache = loadBadWordsCache(fx.sources);
  ASSERT_TRUE(cache);
  EXPECT_THAT(cache->words, ElementsAre("damn", "son of a"));
  EXPECT_GE(cache->fetched_at, before);
  // The limit is inclusive: exactly 300 seconds is still fresh, 301 is not.
  EXPECT_TRUE(isFresh(*cache, cache->fetched_at + 300s));
  EXPECT_FALSE(isFresh(*cache, cache->fetched_at + 301s));
}

TEST(BadWordsCacheTest, UnusableCacheFilesCountAsAbsent) {
  // One bad part spoils the whole file: a single word that is not a string discards the list, and
  // an empty list is as unusable as none.
  for (const char* content : {"", "not json", "[]", R"({"fetched_at":"2026-01-02T03:04:05Z","words":[]})",
                              R"({"fetched_at":"2026-01-02T03:04:05Z"})", R"({"words":["a"]})",
                              R"({"fetched_at":"yesterday","words":["a"]})",
                              R"({"fetched_at":"2026-01-02T03:04:05Z","words":["a",1]})"}) {
    testing::BadWordsFixture fx;
    fx.writeFile(fx.cachePath(), content);
    EXPECT_FALSE(loadBadWordsCache(fx.sources)) << content;
  }
  testing::BadWordsFixture fx;
  EXPECT_FALSE(loadBadWordsCache(fx.sources));  // no file at all
}

TEST(BadWordsCacheTest, FailedSavesLeaveNothingBehind) {
  testing::BadWordsFixture fx;
  // The target is a directory that is not empty, so the rename cannot replace it.
  fx.writeFile(fx.cachePath() + "/keep", "x");
  auto saved = saveBadWordsCache({"a"}, fx.sources);
  ASSERT_FALSE(saved);
  auto dir = std::filesystem::path(fx.cachePath()).parent_path();
  // The only entry is the target itself, so the temporary file was removed after the failed
  // rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  // Without a path the save fails with an error of its own. Only the path function is set here;
  // the other sources keep their defaults.
  auto no_home = saveBadWordsCache({"a"}, {.cache_path = [] { return std::optional<std::string>(); }});
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().message(), "no cache path (HOME unavailable)");
}

}  // namespace
}  // namespace quelvox
