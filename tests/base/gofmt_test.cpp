/*
 * Pins the exact text that the quoting, float, duration and RFC 3339 functions give, mostly with
 * tables of inputs and wanted strings. Times are built from Unix seconds by a helper at the top,
 * which one test shadows with its own version taking a civil date. Parsing is held against
 * formatting: the last test writes a time, reads the text back and wants the same instant and
 * offset.
 */
#include "base/gofmt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quelvox {
namespace {

using ::testing::HasSubstr;
namespace chr = std::chrono;

// The nanoseconds are added, so they count forward before 1970 too: at(-1, 500'000'000) is half a
// second before the epoch. The cast is needed where the clock's tick is coarser than a nanosecond.
chr::system_clock::time_point at(long long seconds, long long nanos = 0) {
  return chr::system_clock::time_point(
      chr::duration_cast<chr::system_clock::duration>(chr::seconds(seconds) + chr::nanoseconds(nanos)));
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    // A view rather than a char pointer, so that the case starting with a NUL can give its length,
    // 3.
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"song.mp3", R"("song.mp3")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xb5", "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xb5\""},
      {"a\xff"
       "b\xc3",
       R"("a\xffb\xc3")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\xc2\x85|\xc2\xa0|\xe2\x80\x8b|\xef\xbb\xbf", R"("\u0085|\u00a0|\u200b|\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Decimal exponents from -4 to 5 stay in plain notation: 123456 is kept, while 1234567 becomes
// 1.234567e+06.
TEST(FormatG, ShortestWithGoExponentRule) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.5, "0.5"},
      {1.234, "1.234"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.in), c.want) << c.in;
}

// Once a larger unit is shown, the smaller ones follow even at zero, as in 1h0m0s. The smallest
// int64 has no positive counterpart, so its sign cannot be dropped by negating it in 64 bits.
TEST(FormatDuration, MatchesGoDurationString) {
  using namespace std::chrono;
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {350ms, "350ms"},
      {1234567ns, "1.234567ms"},
      {1234ms, "1.234s"},
      {1s, "1s"},
      {125100ms, "2m5.1s"},
      {15min, "15m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-2s, "-2s"},
      {-1500ns, "-1.5µs"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

TEST(FormatRFC3339, UTCWholeSeconds) {
  using namespace std::chrono;
  auto at = [](int y, unsigned mo, unsigned d, hours h, minutes mi, seconds s) {
    return system_clock::time_point(sys_days(year(y) / mo / d) + h + mi + s);
  };
  EXPECT_EQ(FormatRFC3339(at(2026, 12, 15, 9h, 0min, 0s)), "2026-12-15T09:00:00Z");
  // The fraction is cut, not rounded: rounding up would give the first of March.
  EXPECT_EQ(FormatRFC3339(at(2024, 2, 29, 23h, 59min, 59s) + 999ms), "2024-02-29T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(system_clock::time_point(-1s)), "1969-12-31T23:59:59Z");
}

// Half a second before the epoch must round down to 23:59:59 plus .5; cutting toward zero would
// give second 0 of 1970.
TEST(RFC3339Test, FormatsUtcWithTrimmedNanoseconds) {
  EXPECT_EQ(FormatRFC3339Nano(at(1'772'359'200)), "2026-03-01T10:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(at(1'772'359'200, 1)), "2026-03-01T10:00:00.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(at(-1, 500'000'000)), "1969-12-31T23:59:59.5Z");
}

TEST(RFC3339Test, ParsesOffsetsAndFractionsAndRejectsOtherText) {
  struct Case {
    const char* text;
    chr::system_clock::time_point want;
  } cases[] = {
      {"2026-03-01T10:00:00Z", at(1'772'359'200)},
      {"2026-03-01T10:00:00.123456789Z", at(1'772'359'200, 123'456'789)},
      {"2026-03-01T12:30:00.5+02:30", at(1'772'359'200, 500'000'000)},
      {"2026-03-01T05:00:00-05:00", at(1'772'359'200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, c.want);
  }
  for (const char* bad :
       {"", "2026-03-01", "2026-03-01 10:00:00Z", "2026-02-30T10:00:00Z", "2026-03-01T10:00:00",
        "2026-03-01T10:00:00.Z", "2026-03-01T24:00:00Z", "2026-03-01T10:00:00Zjunk"}) {
    SCOPED_TRACE(bad);
    auto t = ParseRFC3339(bad);
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().message(), HasSubstr("as RFC 3339 time"));
  }
}

TEST(RFC3339Test, RoundTripsTimesInAnyOffset) {
  // 1'772'359'200 is 2026-03-01T10:00:00Z.
  struct Case {
    chr::system_clock::time_point t;
    // Seconds east of UTC: -(7 * 3600 + 1800) is -27000, which turns 10:00Z into 02:30-07:30.
    int offset;
    const char* text;
  } cases[] = {
      {at(1'772'359'200, 120'000'000), 3600, "2026-03-01T11:00:00.12+01:00"},
      {at(1'772'359'200), -(7 * 3600 + 1800), "2026-03-01T02:30:00-07:30"},
      // The offset moves the civil date across midnight and the year end.
      {at(1'767'225'600, 1), -3600, "2025-12-31T23:00:00.000000001-01:00"},
      {at(1'772'359'200), 0, "2026-03-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.text);
    // Starts at a value that no case wants, so a parse that leaves it unset fails even where the
    // offset is 0.
    int offset = 12345;
    auto back = ParseRFC3339(c.text, &offset);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.t);
    EXPECT_EQ(offset, c.offset);
  }
  int offset = 0;
  // Formatting writes a zero offset as Z, so the round trips never try +00:00.
  ASSERT_TRUE(ParseRFC3339("2026-03-01T10:00:00+00:00", &offset));
  EXPECT_EQ(offset, 0);
}

}  // namespace
}  // namespace quelvox
