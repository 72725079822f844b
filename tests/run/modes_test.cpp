/*
 * Loads transcript files and checks both the words that come back and the message of a refusal.
 * Temporary files feed loadTranscriptWords, whose result holds either a word list sorted by start
 * time or an error.
 */
#include "run/modes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace quelvox {
namespace {

using ::testing::HasSubstr;

TEST(LoadTranscriptWords, AcceptsBothFormsAndSortsByStart) {
  testing::TempDir dir;
  // The file lists "b" (start 2) before "a" (start 1), so "a" at index 0 shows the sort.
  auto array = loadTranscriptWords(
      dir.Write("a.json", R"([{"word":"b","start":2,"end":3},{"word":"a","start":1,"end":2}])"));
  ASSERT_TRUE(array) << array.error().message();
  ASSERT_EQ(array->size(), 2u);
  EXPECT_EQ((*array)[0].word, "a");
  auto object = loadTranscriptWords(
      dir.Write("o.json", R"({"provider":"x","text":"hi","words":[{"word":"x","start":1,"end":1.5},)"
                          R"({"word":"y","start":1,"end":1.2}]})"));
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)[0].word, "x");  // equal starts keep the file order
  auto empty = loadTranscriptWords(dir.Write("e.json", R"({"words":[]})"));
  ASSERT_TRUE(empty);
  // An empty list is a valid transcript, while a missing or null "words" member is refused in the
  // next test.
  EXPECT_TRUE(empty->empty());
}

TEST(LoadTranscriptWords, RefusesBadFiles) {
  testing::TempDir dir;
  std::string invalid = "expected {\"words\": [...]} or a JSON array of words";
  struct Case {
    const char* content;
    std::string error;
  } cases[] = {
      {"null", invalid},
      {R"({"text":"no words"})", invalid},
      {R"({"words":null})", invalid},
      {"[1,2]", invalid},
      {"{", invalid},
      {R"([{"word":"late","start":1.0}])", "word 0 (\"late\") has invalid timing 1.000-0.000"},
      {R"([{"word":"ok","start":0,"end":1},{"word":"neg","start":-0.5,"end":1}])",
       "word 1 (\"neg\") has invalid timing -0.500-1.000"},
  };
  // The word "late" has no "end", which reads as 0, hence the range 1.000-0.000 in its message.
  for (const auto& c : cases) {
    auto r = loadTranscriptWords(dir.Write("t.json", c.content));
    ASSERT_FALSE(r) << c.content;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.content;
  }
  std::string big = dir.Write("big.json", "");
  // Extends the empty file to one byte past the limit without writing data: 20 * 1024 * 1024 + 1 =
  // 20971521.
  ASSERT_EQ(truncate(big.c_str(), kMaxTranscriptBytes + 1), 0);
  EXPECT_EQ(loadTranscriptWords(big).error().message(),
            "transcript file \"" + big + "\" is too large (20971521 bytes)");
  EXPECT_THAT(loadTranscriptWords(dir.file("missing.json")).error().message(),
              HasSubstr("cannot read transcript file"));
}

}  // namespace
}  // namespace quelvox
