#include "base/gofmt.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quelvox {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"song.mp3", R"("song.mp3")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xb5", "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xb5\""},
      {"a\xff" "b\xc3", R"("a\xffb\xc3")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\xc2\x85|\xc2\xa0|\xe2\x80\x8b|\xef\xbb\xbf", R"("\u0085|\u00a0|\u200b|\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatG, ShortestWithGoExponentRule) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},           {-0.0, "-0"},           {1, "1"},
      {0.5, "0.5"},       {1.234, "1.234"},       {123456, "123456"},
      {1e6, "1e+06"},     {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {-2.5e-7, "-2.5e-07"},  {1e21, "1e+21"},
      {1e100, "1e+100"},  {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.in), c.want) << c.in;
}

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
  EXPECT_EQ(FormatRFC3339(at(2024, 2, 29, 23h, 59min, 59s) + 999ms), "2024-02-29T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(system_clock::time_point(-1s)), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace quelvox
