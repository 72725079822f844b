/*
 * Follows the choice of replacement audio for a repeated word, from tempo to filter text.
 * NewRepeatPlan settles on a beat period from the tag or the estimate. ChooseRepeatDonor uses it
 * to look for a clean window whole bars away, and otherwise takes audio from a clean gap near the
 * word. RepeatClipFilter then turns the choice into an ffmpeg chain of the wanted length.
 */
#include "effects/repeat.h"

#include <gtest/gtest.h>

#include <limits>

namespace quelvox {
namespace {

// A plan without an estimate: a bpm of 0 means no tempo, and a duration of 0 means an unknown song
// length.
RepeatPlan tagged(double bpm, double duration = 0) { return NewRepeatPlan(std::nullopt, bpm, duration); }

// The range 50 to 220 BPM includes both ends; values outside it and NaN fall back to the estimate.
// The beat period is 60 / BPM, so 50 gives 1.2 s. A default TempoEstimate counts as no estimate.
TEST(RepeatPlanTest, TagTempoWithinRangeWinsOverTheEstimate) {
  TempoEstimate est{96, 0.625, 0.7};
  struct Case {
    double tag;
    std::optional<TempoEstimate> estimate;
    std::string source;
    double beat;
    std::string text;
  } cases[] = {
      {120, est, "id3-tbpm", 0.5, "repeat tempo: ID3 TBPM 120.00 BPM"},
      {50, est, "id3-tbpm", 1.2, "repeat tempo: ID3 TBPM 50.00 BPM"},
      {220, est, "id3-tbpm", 60.0 / 220, "repeat tempo: ID3 TBPM 220.00 BPM"},
      {49.9, est, "estimated", 0.625, "repeat tempo: estimated 96.00 BPM (confidence 0.70)"},
      {220.1, est, "estimated", 0.625, "repeat tempo: estimated 96.00 BPM (confidence 0.70)"},
      {std::numeric_limits<double>::quiet_NaN(), est, "estimated", 0.625,
       "repeat tempo: estimated 96.00 BPM (confidence 0.70)"},
      {0, std::nullopt, "", 0, "repeat tempo: none (nearest clean gap)"},
      {0, TempoEstimate{}, "", 0, "repeat tempo: none (nearest clean gap)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    RepeatPlan p = NewRepeatPlan(c.estimate, c.tag, 42);
    EXPECT_EQ(p.tempo_source, c.source);
    EXPECT_DOUBLE_EQ(p.beat_period, c.beat);
    EXPECT_EQ(p.duration, 42);
    EXPECT_EQ(p.Describe(), c.text);
    // Confidence belongs to estimates; a tempo from the tag leaves it at 0.
    if (c.source == "id3-tbpm") {
      EXPECT_EQ(p.confidence, 0);
    }
  }
}

TEST(RepeatDonorTest, ChoosesWholeBarsAwayThenTheNearestCleanGap) {
  // 120 BPM: a bar is 2 s. The repeat word's own padded window is always excluded.
  Window word{10.0, 10.6};
  // Bars back are tried before bars forward: with 8.0 blocked, 6.0 wins although 12.0 is free.
  // Bounds round outward to milliseconds, so 8.0004-8.6004 becomes 8.000-8.601. In "every bar
  // blocked", 32.0 would be clear in a 60 s song, yet the gap is taken, so the bar search stops
  // short of it. A choice with 0 bars marks this fallback.
  struct Case {
    const char* name;
    Window window;
    std::vector<Window> others;
    RepeatPlan plan;
    std::optional<RepeatChoice> want;
  } cases[] = {
      {"one bar back", word, {}, tagged(120, 60), RepeatChoice{-1, 8.0, 8.6}},
      {"a flagged word in the first bar", word, {{8.5, 8.9}}, tagged(120, 60), RepeatChoice{-2, 6.0, 6.6}},
      {"an instrumental window touches it", word, {{8.59, 9.0}}, tagged(120, 60), RepeatChoice{-2, 6.0, 6.6}},
      {"near the start: forward", {1.0, 1.6}, {}, tagged(120, 60), RepeatChoice{1, 3.0, 3.6}},
      {"bounds round outward", {10.0004, 10.6004}, {}, tagged(120, 60), RepeatChoice{-1, 8.0, 8.601}},
      {"every bar blocked: the gap before",
       word,
       {{0.5, 10.0}, {10.7, 30}},
       tagged(120, 60),
       RepeatChoice{0, 0.0, 0.5}},
      {"no tempo: last seconds of the gap before", word, {{2, 3}}, tagged(0, 60), RepeatChoice{0, 9.4, 10.0}},
      {"no tempo, flagged right up to the word: the gap after",
       word,
       {{0, 10.0}},
       tagged(0, 60),
       RepeatChoice{0, 10.6, 11.2}},
      {"a short gap is taken whole", word, {{0, 9.7}, {10.6, 40}}, tagged(0, 40), RepeatChoice{0, 9.7, 10.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The word's own window has to be among the exclusions, or the word could be chosen to replace
    // itself. The list needs no sorting.
    std::vector<Window> excl{c.window};
    excl.insert(excl.end(), c.others.begin(), c.others.end());
    std::optional<RepeatChoice> got = ChooseRepeatDonor(excl, c.window.start, c.window.end, 30, c.plan);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->bars, c.want->bars);
    EXPECT_NEAR(got->start, c.want->start, 1e-9);
    EXPECT_NEAR(got->end, c.want->end, 1e-9);
  }
}

TEST(RepeatDonorTest, BoundsAndUnusableWindows) {
  // The song ends at 2.9 s: no bar forward fits, and the start blocks every bar back.
  RepeatPlan short_song = tagged(120, 2.9);
  // One bar forward would be 2.6-3.0, which ends 0.1 s after the song.
  EXPECT_FALSE(alignedDonor({{0.5, 1.0}}, 0.6, 1.0, 100, short_song));
  // Without a duration the limit bounds the search instead.
  EXPECT_EQ(alignedDonor({}, 0.6, 1.0, 100, tagged(120)), (RepeatChoice{1, 2.6, 3.0}));
  EXPECT_FALSE(alignedDonor({}, 0.6, 1.0, 2.9, tagged(120)));
  // A window shorter than 0.01 s gets no donor at all.
  EXPECT_FALSE(ChooseRepeatDonor({}, 5.0, 5.005, 30, tagged(120, 60)));
  // Everything flagged up to the horizon: nothing.
  EXPECT_FALSE(FindRepeatDonor({{0, 10}, {10.6, 12}}, 10.0, 10.6, 11.0));
  // The horizon reaches at least one window length past the word.
  EXPECT_EQ(FindRepeatDonor({{0, 10}, {10, 10.6}}, 10.0, 10.6, 0), (Window{10.6, 11.2}));
}

TEST(RepeatDonorTest, GapsAndDonorSelection) {
  // Overlapping windows merge into 1-3, and the limit closes the last gap at 8.
  EXPECT_EQ(cleanGaps({{1, 2}, {1.5, 3}, {5, 6}}, 8), (std::vector<Window>{{0, 1}, {3, 5}, {6, 8}}));
  EXPECT_TRUE(cleanGaps({{1, 2}}, 0).empty());
  // An infinite limit gives no gaps instead of one without an end.
  EXPECT_TRUE(cleanGaps({{1, 2}}, std::numeric_limits<double>::infinity()).empty());
  std::vector<Window> gaps{{0, 1}, {3, 3.005}, {3.5, 5}};
  // True takes the tail of a gap, next to a word that follows it; false takes the head, next to a
  // word before it.
  EXPECT_EQ(selectDonor(gaps, true, 0.5), (Window{4.5, 5}));
  EXPECT_EQ(selectDonor(gaps, false, 0.5), (Window{0, 0.5}));
  EXPECT_EQ(selectDonor({{3, 3.005}, {1, 1.2}}, true, 0.5), (Window{1, 1.2}));  // too short: next
  EXPECT_FALSE(selectDonor({{3, 3.005}}, false, 0.5));
}

TEST(RepeatDonorTest, DescriptionsAndClipChains) {
  // The sign of the bar count gives the direction.
  EXPECT_EQ((RepeatChoice{-1, 8, 8.6}).Describe(), "repeat donor: 1 bar(s) back [8.000-8.600]");
  EXPECT_EQ((RepeatChoice{3, 16, 16.6}).Describe(), "repeat donor: 3 bar(s) forward [16.000-16.600]");
  EXPECT_EQ((RepeatChoice{0, 9.7, 10}).Describe(), "repeat donor: fallback nearest clean gap [9.700-10.000]");
  // Resetting the timestamps makes the later trim and fades count from the start of the clip. A
  // donor from whole bars away is padded with silence if it runs short.
  EXPECT_EQ(RepeatClipFilter({-1, 8, 8.6}, 0.6),
            "atrim=8.000:8.600,asetpts=PTS-STARTPTS,apad,atrim=duration=0.600,"
            "afade=t=in:d=0.010,afade=t=out:st=0.590:d=0.010");
  // This 0.3 s gap has to fill 0.6 s, so it is looped. The loop is endless, and the second atrim
  // is what ends the clip.
  EXPECT_EQ(RepeatClipFilter({0, 9.7, 10}, 0.6),
            "atrim=9.700:10.000,asetpts=PTS-STARTPTS,aloop=loop=-1:size=2147483647,atrim=duration=0.600,"
            "afade=t=in:d=0.010,afade=t=out:st=0.590:d=0.010");
}

}  // namespace
}  // namespace quelvox
