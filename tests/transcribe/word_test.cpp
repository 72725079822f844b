#include "transcribe/word.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "support/log_capture.h"

namespace quelvox {
namespace {

using ::testing::ElementsAre;

std::string timed(const Word& w) { return fmt::format("{} {:.3f}-{:.3f}", w.word, w.start, w.end); }

// The cases the services' shared answer does not show: order in the list is not order in time, a
// zero-length word has no end either, an audio event keeps its reason, and a start that is no
// number is dropped.
TEST(RepairWordTimesTest, EdgeCases) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<Word> words;
    std::vector<std::string> repaired;
  } cases[] = {
      {"the next word is the next in time",
       {{.word = "a", .start = 2.0},
        {.word = "b", .start = 1.0, .end = 1.5},
        {.word = "c", .start = 2.4, .end = 2.8}},
       {"a 2.000-2.400", "b 1.000-1.500", "c 2.400-2.800"}},
      {"zero length, and two words starting together",
       {{.word = "a", .start = 3.0, .end = 3.0}, {.word = "b", .start = 3.0, .end = 3.2}},
       {"a 3.000-4.000", "b 3.000-3.200"}},
      {"an end that is no number", {{.word = "a", .start = 0.5, .end = inf}}, {"a 0.500-1.500"}},
      {"a start that is no number",
       {{.word = "a", .start = inf, .end = 2}, {.word = "b", .start = 0, .end = 0.3}},
       {"b 0.000-0.300"}},
      {"a word at zero without an end",
       {{.word = "a"}, {.word = "b", .start = 0.4, .end = 0.6}},
       {"a 0.000-0.400", "b 0.400-0.600"}},
      {"nothing lies before the audio",
       {{.word = "a", .start = -1},
        {.word = "b", .start = -0.5, .end = 0.3},
        {.word = "c", .start = -3, .end = -2},
        {.word = "d", .start = 0.6, .end = 0.9}},
       {"a 0.000-0.600", "b 0.000-0.300", "d 0.600-0.900"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    std::vector<std::string> got;
    for (const Word& w : RepairWordTimes(c.words)) got.push_back(timed(w));
    EXPECT_EQ(got, c.repaired);
  }

  Word event{.word = "[laughter]", .start = 5, .needs_review = true, .review_reason = "Audio Event"};
  EXPECT_THAT(
      RepairWordTimes({event}),
      ElementsAre(Word{
          .word = "[laughter]", .start = 5, .end = 6, .needs_review = true, .review_reason = "Audio Event"}));
}

}  // namespace
}  // namespace quelvox
