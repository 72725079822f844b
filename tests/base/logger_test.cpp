#include "base/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quelvox {
namespace {

TEST(Logger, PrefixesLocalTimeAndEndsLines) {
  {
    testing::ScopedEnv tz("TZ", "UTC");
    tzset();
    EXPECT_EQ(LogTimePrefix(1767366245), "2026/01/02 15:04:05 ");
  }
  tzset();

  std::vector<std::string> lines;
  LogSink old = SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  LogLine("[metadata] one");
  LogLine("[effects] two\n");
  SetLogSink(old);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[metadata\\] one\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" [effects] two\n"));
}

}  // namespace
}  // namespace quelvox
