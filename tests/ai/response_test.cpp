/*
 * Checks how the model's answer text becomes flagged ranges: a code fence is removed, either key
 * spelling is read, the ranges are checked against the word count, then sorted and merged.
 * ParseResponse takes the text and the number of transcript words, so a count of 5 makes 4 the
 * highest valid index. One table each covers accepted answers, merging and rejection.
 */
#include "ai/response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelvox {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// When both spellings are present the snake-case one is used and the other is not even
// range-checked: endIndex 9 would be too high for 5 words, yet the result is {1, 1}. A start_index
// of 0 must count as present, not as missing. Reasons are trimmed, and unknown fields are ignored.
TEST(ParseResponseTest, AcceptsFencedAndBareAnswersInBothSpellings) {
  struct Case {
    const char* name;
    const char* content;
    std::vector<FlaggedRange> want;
  } cases[] = {
      {"bare", R"({"ranges":[{"start_index":1,"end_index":2,"reason":" slur "}]})", {{1, 2, "slur"}}},
      {"json fence",
       "\n```json\n{\"ranges\":[{\"start_index\":0,\"end_index\":0,\"reason\":\"x\"}]}\n```  ",
       {{0, 0, "x"}}},
      {"plain fence",
       "```{\"ranges\":[{\"start_index\":3,\"end_index\":3,\"reason\":\"x\"}]}```",
       {{3, 3, "x"}}},
      {"camel case", R"({"ranges":[{"startIndex":2,"endIndex":4,"reason":"x"}]})", {{2, 4, "x"}}},
      {"snake case wins",
       R"({"ranges":[{"startIndex":0,"start_index":1,"endIndex":9,"end_index":1,"reason":"x"}]})",
       {{1, 1, "x"}}},
      {"start 0 with null camel",
       R"({"ranges":[{"start_index":0,"startIndex":null,"end_index":0,"reason":"x"}]})",
       {{0, 0, "x"}}},
      {"nothing to clean", R"({"ranges":[]})", {}},
      {"extra fields",
       R"({"note":"hi","ranges":[{"start_index":0,"end_index":0,"reason":"x","start":1.5}]})",
       {{0, 0, "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseResponse(c.content, 5);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->reviewed);
    EXPECT_EQ(r->ranges, c.want);
  }
}

// Ranges merge only when they share a word: 3-3 and 4-4 are neighbours and stay apart. In the
// chain, 0-2 and 2-5 share word 2 and become 0-5 with "a; b"; 5-7 then shares word 5 and extends
// it to 0-7, and its reason "a" is not repeated.
TEST(ParseResponseTest, SortsAndMergesOverlappingRanges) {
  struct Case {
    const char* name;
    const char* ranges;
    std::vector<FlaggedRange> want;
  } cases[] = {
      {"same reason kept once",
       R"([{"start_index":5,"end_index":5,"reason":"slur"},
                                    {"start_index":4,"end_index":6,"reason":"slur"}])",
       {{4, 6, "slur"}}},
      {"different reasons joined in sorted order",
       R"([{"start_index":5,"end_index":5,"reason":"b"},
                                                       {"start_index":4,"end_index":6,"reason":"a"}])",
       {{4, 6, "a; b"}}},
      {"touching ranges stay apart",
       R"([{"start_index":4,"end_index":4,"reason":"x"},
                                         {"start_index":3,"end_index":3,"reason":"x"}])",
       {{3, 3, "x"}, {4, 4, "x"}}},
      {"chain extends the end",
       R"([{"start_index":0,"end_index":2,"reason":"a"},
                                    {"start_index":2,"end_index":5,"reason":"b"},
                                    {"start_index":5,"end_index":7,"reason":"a"}])",
       {{0, 7, "a; b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A count of 10 keeps the indexes in the table valid, so only the merging decides the result.
    auto r = ParseResponse(std::string(R"({"ranges":)") + c.ranges + "}", 10);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ranges, c.want);
  }
}

// A wrong type or shape, such as 1.5 as an index or a bare array, gets the same message as broken
// JSON, while a plain null counts as an answer without ranges. A fence that is opened but not
// closed is not unwrapped. With 5 words, the range 2-5 ends one past the last index and takes the
// valid 0-0 beside it down too.
TEST(ParseResponseTest, RejectsTheWholeAnswerForOneBadRange) {
  const std::string invalid = "AI response contained an invalid word range";
  struct Case {
    const char* content;
    std::string error;  // prefix
  } cases[] = {
      {"I think word 3 is rude", "AI response was not valid JSON: "},
      {"```json\n{\"ranges\":[]}", "AI response was not valid JSON: "},
      {R"({"ranges":[{"start_index":1.5,"end_index":2,"reason":"x"}]})", "AI response was not valid JSON: "},
      {R"({"ranges":{"start_index":1}})", "AI response was not valid JSON: "},
      {R"([])", "AI response was not valid JSON: "},
      {R"({})", "AI response did not contain ranges"},
      {R"({"ranges":null})", "AI response did not contain ranges"},
      {"null", "AI response did not contain ranges"},
      {R"({"ranges":[{"start_index":0,"reason":"x"}]})", invalid},
      {R"({"ranges":[null]})", invalid},
      {R"({"ranges":[{"start_index":0,"end_index":0,"reason":"x"},{"start_index":2,"end_index":5,"reason":"x"}]})",
       invalid},
      {R"({"ranges":[{"start_index":-1,"end_index":0,"reason":"x"}]})", invalid},
      {R"({"ranges":[{"start_index":3,"end_index":2,"reason":"x"}]})", invalid},
      {R"({"ranges":[{"start_index":0,"end_index":0,"reason":"  "}]})",
       "AI response contained a range without a reason"},
      {R"({"ranges":[{"start_index":0,"end_index":0}]})", "AI response contained a range without a reason"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto r = ParseResponse(c.content, 5);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
  }
}

}  // namespace
}  // namespace quelvox
