/*
 * Captures log output through a replaceable sink. LogLine puts a time prefix before the text,
 * Diagnostic passes it on unchanged, and both end it with exactly one newline.
 */
#include "base/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quelvox {
namespace {

TEST(Logger, PrefixesLocalTimeAndEndsLines) {
  {
    testing::ScopedEnv tz("TZ", "UTC");
    // The C library picks up the new TZ at this call; the call after the block does the same once
    // the variable is restored.
    tzset();
    EXPECT_EQ(LogTimePrefix(1767366245), "2026/01/02 15:04:05 ");
  }
  tzset();

  std::vector<std::string> lines;
  LogSink old = SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  LogLine("[metadata] one");
  LogLine("[effects] two\n");
  // Restore the sink before the assertions, since the lambda refers to the local vector.
  SetLogSink(old);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[metadata\\] one\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" [effects] two\n"));
}

TEST(Logger, DiagnosticsShareTheSinkAndGoToStandardErrorWithoutOne) {
  std::vector<std::string> lines;
  LogSink old = SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Diagnostic("Warning: as is");
  Diagnostic("two\nlines\n");
  LogLine("[effects] log");
  Diagnostic("");
  // Without a sink the text goes to standard error, so lines stays at four entries.
  SetLogSink(nullptr);
  ::testing::internal::CaptureStderr();
  Diagnostic("to stderr");
  std::string err = ::testing::internal::GetCapturedStderr();
  SetLogSink(old);

  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Warning: as is\n");
  EXPECT_EQ(lines[1], "two\nlines\n");
  EXPECT_THAT(lines[2], ::testing::EndsWith(" [effects] log\n"));
  EXPECT_EQ(lines[3], "\n");
  EXPECT_EQ(err, "to stderr\n");
}

}  // namespace
}  // namespace quelvox
