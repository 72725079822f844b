#include "base/utf8.h"

#include <gtest/gtest.h>

namespace quelvox {
namespace {

TEST(UTF8PrefixTest, CutsBetweenCharactersOnly) {
  struct Case {
    std::string text;
    size_t max;
    std::string prefix;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"a\u00e9b", 2, "a"},           // é is two bytes
      {"\u66f2\u66f2", 5, "\u66f2"},  // three bytes each
      {"\u66f2\u66f2", 6, "\u66f2\u66f2"},
      {"\U0001F3B5x", 3, ""},  // four bytes
      {"abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UTF8Prefix(c.text, c.max), c.prefix) << c.text << " " << c.max;
}

}  // namespace
}  // namespace quelvox
