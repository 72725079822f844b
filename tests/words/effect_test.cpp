/*
 * Checks that ParsePadding turns milliseconds into seconds and refuses malformed or out-of-range
 * text with a message that quotes it.
 */
#include "words/effect.h"

#include <gtest/gtest.h>

namespace quelvox {
namespace {

TEST(ParsePaddingTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    // In seconds: "50,250" gives 0.05 and 0.25, while a single number such as "100" sets both
    // sides.
    double before, after;
  } cases[] = {
      {"100", true, 0.1, 0.1}, {"0", true, 0, 0},         {"50,250", true, 0.05, 0.25},
      {"2000,0", true, 2, 0},  {"2001", false, 0, 0},     {"-5", false, 0, 0},
      {"", false, 0, 0},       {"10,", false, 0, 0},      {",10", false, 0, 0},
      {"1.5", false, 0, 0},    {"10,20,30", false, 0, 0}, {"ten", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Padding> p = ParsePadding(c.text);
    // Ends the test on a mismatch, before p is read as the wrong kind.
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(p.error().message(), std::string("invalid padding \"") + c.text +
                                         "\": expected milliseconds BEFORE[,AFTER], each from 0 to 2000");
      continue;
    }
    EXPECT_DOUBLE_EQ(p->before, c.before);
    EXPECT_DOUBLE_EQ(p->after, c.after);
  }
}

}  // namespace
}  // namespace quelvox
