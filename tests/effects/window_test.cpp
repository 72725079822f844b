/*
 * Checks how a word's time span becomes the window an effect covers, and how windows are combined.
 * A span is validated, padded by the effect's amount or a chosen one, and clamped at 0; the
 * windows of many words are then sorted and joined. The chosen padding is shared state that
 * outlives a call, so a test that sets it must also clear it.
 */
#include "effects/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quelvox {
namespace {

TEST(WindowForWordTest, PadsAndClampsAtZero) {
  struct Case {
    const char* action;
    double start, end;
    Window want;
  };
  // The default padding is 0.1 s on each side, also for an empty action, and 0.25 s for reverse:
  // 5.0 to 5.4 becomes 4.75 to 5.65.
  const Case cases[] = {
      {"mute", 1.0, 1.5, {0.9, 1.6}},
      {"beep", 0.0, 0.3, {0.0, 0.4}},  // a word at the very start is not
                                       // padded before 0
      {"reverse", 5.0, 5.4, {4.75, 5.65}},
      {"reverse", 0.1, 0.2, {0.0, 0.45}},
      {"", 2.0, 2.001, {1.9, 2.101}},
  };
  for (const Case& c : cases) {
    auto w = WindowForWord(EffectOfAction(c.action), c.start, c.end);
    ASSERT_TRUE(w.has_value()) << c.action << " " << c.start;
    EXPECT_DOUBLE_EQ(w->start, c.want.start) << c.action << " " << c.start;
    EXPECT_DOUBLE_EQ(w->end, c.want.end) << c.action << " " << c.start;
  }
}

// A chosen padding replaces every effect's own, reverse's too; a window that ends up shorter than
// 0.01 s covers nothing.
TEST(WindowForWordTest, ChosenPaddingReplacesTheEffectsOwn) {
  SetPadding(Padding{0.05, 0.3});
  auto reverse = WindowForWord(Effect::kReverse, 5.0, 5.4);
  auto mute = WindowForWord(Effect::kMute, 0.02, 0.5);
  SetPadding(Padding{0, 0});
  auto bare = WindowForWord(Effect::kMute, 1.0, 1.005);
  // Cleared before the first assertion, since a failing ASSERT returns at once and would leave the
  // chosen padding in force for later tests.
  SetPadding(std::nullopt);
  ASSERT_TRUE(reverse && mute);
  EXPECT_DOUBLE_EQ(reverse->start, 4.95);
  EXPECT_DOUBLE_EQ(reverse->end, 5.7);
  EXPECT_DOUBLE_EQ(mute->start, 0.0);
  EXPECT_DOUBLE_EQ(mute->end, 0.8);
  EXPECT_FALSE(bare);
  EXPECT_DOUBLE_EQ(WindowForWord(Effect::kReverse, 5.0, 5.4)->start, 4.75);
}

TEST(WindowForWordTest, RejectsEmptyReversedAndNonFiniteSpans) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The word's own span is what counts: with 0.1 s of padding this empty one would otherwise
  // become a usable 0.2 s window.
  EXPECT_FALSE(WindowForWord(Effect::kMute, 2.0, 2.0));
  EXPECT_FALSE(WindowForWord(Effect::kMute, 2.0, 1.0));
  EXPECT_FALSE(WindowForWord(Effect::kBeep, nan, 1.0));
  EXPECT_FALSE(WindowForWord(Effect::kBeep, 1.0, inf));
}

TEST(MergeWindowsTest, JoinsOverlappingAndNearlyTouchingWindowsInStartOrder) {
  std::vector<Window> in{{5.0, 6.0}, {1.0, 2.0}, {2.005, 2.5}, {1.5, 1.8}, {2.52, 3.0}, {5.2, 5.5}};
  std::vector<Window> want{{1.0, 2.5}, {2.52, 3.0}, {5.0, 6.0}};
  // The 5 ms gap before 2.005 is bridged, but the 20 ms gap before 2.52 is not. A window inside
  // another must not shorten it: 5.2 to 5.5 leaves the end at 6.0.
  EXPECT_EQ(mergeWindows(in), want);
  EXPECT_TRUE(mergeWindows({}).empty());
  // The exact union joins only what overlaps or touches: the 5 ms gap stays.
  std::vector<Window> exact{{1.0, 2.0}, {2.005, 2.5}, {2.52, 3.0}, {5.0, 6.0}};
  EXPECT_EQ(unionOfWindows(in), exact);
  EXPECT_EQ(unionOfWindows({{1.0, 2.0}, {0.0, 1.0}}), (std::vector<Window>{{0.0, 2.0}}));
  EXPECT_TRUE(unionOfWindows({}).empty());
}

TEST(ProtectedWindowsTest, CoversEveryActionAndSkipsUnusableWords) {
  auto word = [](double start, double end, const char* action) {
    Word w;
    w.start = start;
    w.end = end;
    w.action = action;
    return w;
  };
  // An unknown action is still protected, with the default padding, while the word of zero length
  // at 4.0 adds no window. The words are out of order on purpose: the result is sorted by start.
  std::vector<Word> words{word(3.0, 3.2, "mute"), word(1.0, 1.5, "beep"), word(1.7, 1.9, "whatever"),
                          word(4.0, 4.0, "mute"), word(5.0, 5.4, "reverse")};
  std::vector<Window> got = ProtectedWindows(words);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_DOUBLE_EQ(got[0].start, 0.9);
  EXPECT_DOUBLE_EQ(got[0].end, 2.0);  // 1.6 and 1.6 touch: one window
  EXPECT_DOUBLE_EQ(got[1].start, 2.9);
  EXPECT_DOUBLE_EQ(got[2].start, 4.75);
  EXPECT_DOUBLE_EQ(got[2].end, 5.65);
}

}  // namespace
}  // namespace quelvox
