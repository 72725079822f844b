/*
 * Pins the JSON form of a word in both directions: which members are left out when writing, and
 * how loosely names and how strictly types are read back.
 */
#include "words/word.h"

#include <gtest/gtest.h>

namespace quelvox {
namespace {

TEST(Word, JsonFormOmitsEmptyOptionalMembers) {
  // An end of 0 is dropped, while the full word below keeps its start of 0.
  Word plain{.word = "hello", .start = 1.5, .end = 0, .confidence = 0.98};
  EXPECT_EQ(EncodeJSON(WordToJson(plain)), R"({"word":"hello","start":1.5,"confidence":0.98})");
  Word full{"d<mn>", 0, 2, 1, "beep", "slur", true, "Word has uncertain timing"};
  EXPECT_EQ(EncodeJSON(WordToJson(full)),
            R"({"word":"d\u003cmn\u003e","start":0,"end":2,"confidence":1,"action":"beep","aiReason":"slur",)"
            R"("needsReview":true,"reviewReason":"Word has uncertain timing"})");
  auto back = WordFromJson(nlohmann::json::parse(EncodeJSON(WordToJson(full))));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(Word, ReadsLenientlyAndRejectsWrongTypes) {
  auto w = WordFromJson(nlohmann::json::parse(R"({"Word":"x","START":1,"extra":[1],"end":null})"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->word, "x");
  EXPECT_EQ(w->start, 1);
  EXPECT_EQ(w->end, 0);
  EXPECT_FALSE(WordFromJson(nlohmann::json::parse(R"({"word":"x","start":"1"})")));
  // The error carries the zero-based index of the bad element, and one bad element fails the whole
  // list.
  auto list = WordsFromJson(nlohmann::json::parse(R"([{"word":"a"},{"word":3}])"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "word 1: field \"word\" must be a string");
}

}  // namespace
}  // namespace quelvox
