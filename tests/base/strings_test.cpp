#include "base/strings.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/scope_guard.h"

namespace quelvox {
namespace {

TEST(TrimSpaceTest, TrimsASCIIWhiteSpaceOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b \r\n", "a b"},
      {"x", "x"},
      // U+00A0 (no-break space) is not ASCII white space; NUL is not white space at all.
      {"\xc2\xa0word\xc2\xa0", "\xc2\xa0word\xc2\xa0"},
      {std::string_view(" \0 ", 3), std::string_view("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << "in: [" << c.in << "]";
  }
}

TEST(ScopeGuardTest, RunsAtScopeExitUnlessDismissed) {
  std::vector<int> ran;
  {
    ScopeGuard a([&] { ran.push_back(1); });
    ScopeGuard b([&] { ran.push_back(2); });
    ScopeGuard c([&] { ran.push_back(3); });
    b.Dismiss();
  }
  EXPECT_EQ(ran, (std::vector<int>{3, 1}));
}

}  // namespace
}  // namespace quelvox
