/*
 * Pins the text of the ffmpeg filters that mute windows of a song, set an effect's gain and fades,
 * and mix effects into the music. Short results are compared whole. Long mute expressions are
 * built from windows() and checked in parts: largestSum() measures how many terms stand in one
 * sum, and a walk over the between() calls shows that none was lost or moved.
 */
#include "effects/filters.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quelvox {
namespace {

// The number of terms of each sum at each parenthesis level, so tests can check the grouping.
size_t largestSum(const std::string& expr) {
  // A stack of term counts, one per open parenthesis. Each starts at 1 because n plus signs join n
  // + 1 terms; text without a plus yields 0.
  std::vector<size_t> terms{1};
  size_t largest = 0;
  for (char c : expr) {
    if (c == '(') terms.push_back(1);
    if (c == ',' && terms.size() > 1) terms.back() = 1;  // function arguments are separate sums
    // A closed group counts as one term of the sum around it: (a+b)+(c+d) gives 2, not 4.
    if (c == '+') largest = std::max(largest, ++terms.back());
    if (c == ')') terms.pop_back();
  }
  return largest;
}

std::vector<Window> windows(size_t n) {
  std::vector<Window> out;
  for (size_t i = 0; i < n; ++i) out.push_back({i * 1.0, i * 1.0 + 0.5});
  return out;
}

TEST(MuteVolumeExpressionTest, SilencesEachUsableWindow) {
  EXPECT_EQ(MuteVolumeExpression({}), "1");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(MuteVolumeExpression({{1, 1}, {2, nan}}), "1");
  EXPECT_EQ(MuteVolumeExpression({{0.9, 1.6}, {3, 2}, {2.9, 3.3}}),
            "if(between(t,0.900000,1.600000)+between(t,2.900000,3.300000),0,1)");
}

TEST(MuteVolumeExpressionTest, KeepsUpToThirtyTwoTermsFlat) {
  std::string expr = MuteVolumeExpression(windows(32));
  EXPECT_EQ(expr.rfind("if(between(t,0.000000,0.500000)+", 0), 0u);
  EXPECT_EQ(largestSum(expr), 32u);
  EXPECT_EQ(expr.find("(("), std::string::npos);
}

TEST(MuteVolumeExpressionTest, GroupsLongSumsWithoutLosingOrReorderingTerms) {
  // 33 is the first size past the flat limit; 1025 is 32 * 32 + 1, one more than two levels of 32
  // can hold.
  for (size_t n : {33u, 100u, 1000u, 1025u}) {
    std::string expr = MuteVolumeExpression(windows(n));
    EXPECT_EQ(expr.rfind("if((", 0), 0u) << n;
    EXPECT_EQ(expr.substr(expr.size() - 6), "),0,1)") << n;
    EXPECT_LE(largestSum(expr), 32u) << n;
    size_t i = 0;
    for (size_t pos = expr.find("between("); pos != std::string::npos;
         pos = expr.find("between(", pos + 1), ++i) {
      std::string want = fmt::format("between(t,{:.6f},{:.6f})", i * 1.0, i * 1.0 + 0.5);
      ASSERT_EQ(expr.compare(pos, want.size(), want), 0) << n << " term " << i;
    }
    EXPECT_EQ(i, n);
  }
}

TEST(GainAndFadeFilterTest, ChoosesLevelByGainThenFixedLevel) {
  struct Case {
    const char* level;
    bool mono;
    double gain, duration;
    const char* want;
  };
  // A gain above 0 replaces the fixed level, and in these cases the mono pan comes with it. Fades
  // last 0.010 s or half the duration if that is shorter: 0.012 s gives 0.006 s each.
  const Case cases[] = {
      {"0.9", true, 0.5, 0.7,
       "pan=stereo|c0=c0|c1=c0,volume=0.5000,afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010"},
      {"", false, 1.23456, 0.7, "volume=1.2346,afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010"},
      {"0.9", true, 0, 0.7, "volume=0.9,afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010"},
      {"", true, 0, 0.7, "afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010"},
      {"", false, -1, 0.012, "afade=t=in:d=0.006,afade=t=out:st=0.006:d=0.006"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GainAndFadeFilter(c.level, c.mono, c.gain, c.duration), c.want) << c.want;
  }
}

TEST(AppendFixedMixTest, MixesAtUnitWeight) {
  std::vector<std::string> base{"a", "b"};
  EXPECT_EQ(
      appendFixedMix(base, "[instDuck]", {"[instPiece0]", "[instPiece1]"}, true, "instMix", "[instMixed]"),
      (std::vector<std::string>{
          "a", "b",
          "[instDuck][instPiece0][instPiece1]amix=inputs=3:duration=first:normalize=0[instMixed]"}));
  // amix scales three inputs by 1/3 by default, hence volume=3. Padding keeps finished effects
  // active, so that factor holds until [muted] ends the mix.
  EXPECT_EQ(appendFixedMix({}, "[muted]", {"[e0]", "[e1]"}, false, "legacyEffects", "[out]"),
            (std::vector<std::string>{
                "[e0]apad[legacyEffectsPad0]", "[e1]apad[legacyEffectsPad1]",
                "[muted][legacyEffectsPad0][legacyEffectsPad1]amix=inputs=3:duration=first,volume=3[out]"}));
}

}  // namespace
}  // namespace quelvox
