/*
 * Checks how the facts of a render select the path it takes. The table feeds hand-written facts
 * straight to ChooseRenderPath, while the second test derives them from words through FactsOf, so
 * that the counting and the choice are checked together at the limit and one past it.
 */
#include "render/plan/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/words.h"

namespace quelvox {
namespace {

// Word i runs from i to i + 0.3 s, so word 2 covers 2.0-2.3 and no two of these words overlap.
std::vector<Word> spread(const std::string& action, size_t count) {
  std::vector<Word> out;
  for (size_t i = 0; i < count; ++i) out.push_back(testing::FlaggedWord(i * 1.0, i * 1.0 + 0.3, action));
  return out;
}

TEST(ChooseRenderPathTest, Table) {
  // The smallest count above the limit; exactly kSynthesizedOverlays words still fit in one graph,
  // as the next test shows.
  constexpr size_t kMany = kSynthesizedOverlays + 1;
  struct Case {
    const char* name;
    // Filled by position: overlaid words, level-matched, repeat, instrumental pieces, then two
    // flags that are false only in the Opus rows and in the row without normalize, respectively.
    RenderFacts facts;
    RenderPath want;
  } cases[] = {
      {"nothing mixed in", {0, false, false, false, true, true}, RenderPath::kOneGraph},
      {"a few reverse words", {5, false, false, false, true, true}, RenderPath::kOneGraph},
      {"a few repeat words", {5, false, true, false, true, true}, RenderPath::kOneGraph},
      {"a few level-matched words with repeat", {5, true, true, false, true, true}, RenderPath::kOneGraph},
      {"one beep", {1, true, false, false, true, true}, RenderPath::kProgramMix},
      {"one beep into Opus", {1, true, false, false, false, true}, RenderPath::kSynthesizedInput},
      {"beeps with instrumental pieces", {5, true, false, true, true, true}, RenderPath::kOneGraph},
      {"many reverse words", {kMany, false, false, false, true, true}, RenderPath::kProgramMix},
      {"many repeat words", {kMany, false, true, false, true, true}, RenderPath::kProgramMix},
      {"many words with instrumental pieces",
       {kMany, true, false, true, true, true},
       RenderPath::kSynthesizedInput},
      {"many words into Opus", {kMany, false, false, false, false, true}, RenderPath::kSynthesizedInput},
      {"without amix's normalize", {kMany, true, false, false, true, false}, RenderPath::kOneGraph},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderPathName(ChooseRenderPath(c.facts)), RenderPathName(c.want)) << c.name;
  }
}

// The count that decides is of the words covered by a sound of their own: muted words and words
// without a usable window are left out.
TEST(ChooseRenderPathTest, CountsOverlaidWordsWithAWindow) {
  std::vector<Word> words = spread("reverse", kSynthesizedOverlays);
  words.push_back(testing::FlaggedWord(50, 50.3, "mute"));
  // Start equals end, so this word has no usable window.
  words.push_back(testing::FlaggedWord(60, 60, "reverse"));
  RenderFacts at_limit = FactsOf(words, false, true, true);
  EXPECT_EQ(at_limit.overlaid_words, kSynthesizedOverlays);
  // A single level-matched word without a repeat would already select kProgramMix, as in the "one
  // beep" row.
  EXPECT_FALSE(at_limit.level_matched);
  EXPECT_EQ(ChooseRenderPath(at_limit), RenderPath::kOneGraph);

  // Takes the count one past the limit; a repeat alone would not change the path, as "a few repeat
  // words" shows.
  words.push_back(testing::FlaggedWord(70, 70.3, "repeat"));
  RenderFacts above = FactsOf(words, false, true, true);
  EXPECT_TRUE(above.repeat);
  EXPECT_EQ(ChooseRenderPath(above), RenderPath::kProgramMix);
  // The same facts give different answers, so the path matters here too.
  EXPECT_TRUE(StreamsAnalysis(RenderPath::kProgramMix, above));
  EXPECT_FALSE(StreamsAnalysis(RenderPath::kOneGraph, above));
}

}  // namespace
}  // namespace quelvox
