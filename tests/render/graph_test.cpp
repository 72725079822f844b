/*
 * Checks the FFmpeg filter graph text that the builders return for a list of flagged words. The
 * expected graphs start by silencing the padded word windows in the song, giving [muted]. Words
 * whose action makes a sound add overlay chains ending in [e0], [e1] and so on, which are mixed
 * into [effects] and laid over the muted song. Most tests build words with one helper, split the
 * graph at its semicolons with another, and compare chains by position, so adding or reordering a
 * chain shifts the indexes they use.
 */
#include "render/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quelvox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The text is a fixed "x", so the expected graphs depend on the times and the action alone.
Word flagged(double start, double end, const std::string& action) {
  Word w;
  w.word = "x";
  w.start = start;
  w.end = end;
  w.action = action;
  return w;
}

// Cuts at each semicolon and then adds what follows the last one, so a graph without a semicolon
// still gives one chain and back() is the chain that ends in [out].
std::vector<std::string> chains(const std::string& graph) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t pos; (pos = graph.find(';', from)) != std::string::npos; from = pos + 1) {
    out.push_back(graph.substr(from, pos - from));
  }
  out.push_back(graph.substr(from));
  return out;
}

TEST(BuildFilterStringTest, WorkedExample) {
  std::vector<Word> words{flagged(1.0, 1.5, "beep"), flagged(3.0, 3.2, "mute"), flagged(5.0, 5.4, "reverse")};
  // The beep and the mute are padded by 0.1 s on each side, the reverse by 0.25 s. So the beep's
  // 1.0-1.5 becomes 0.9-1.6: 0.7 s long, delayed by 900 ms, with its fade-out starting at 0.7 -
  // 0.010 = 0.690. The reverse runs 4.75-5.65, and its longer fade starts at 0.9 - 0.015 = 0.885.
  // The mute adds no overlay, so the reverse is [e1], not [e2].
  EXPECT_EQ(BuildFilterString(words),
            "[0:a]asetpts=PTS-STARTPTS[main];"
            "[main]volume='if(between(t,0.900000,1.600000)+between(t,2.900000,3.300000)+"
            "between(t,4.750000,5.650000),0,1)':eval=frame[muted];"
            "sine=f=800:d=0.700[b0];"
            "[b0]volume=0.9,afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010,adelay=900|900[e0];"
            "[0:a]atrim=4.750:5.650,asetpts=PTS-STARTPTS,acrusher=bits=6:mix=1,highpass=f=250,lowpass=f=4500,"
            "areverse,afade=t=in:d=0.015,afade=t=out:st=0.885:d=0.015,apad,atrim=duration=0.900,"
            "adelay=4750|4750[e1];"
            "[e0][e1]amix=inputs=2:duration=longest:normalize=0[effects];"
            "[muted][effects]amix=inputs=2:duration=longest:normalize=0[mixed];"
            "[0:a]asetpts=PTS-STARTPTS,aeval=1:c=same[control];[mixed][control]amultiply[out]");
}

TEST(BuildFilterStringTest, WithoutNormalizeUsesPaddedFixedMix) {
  std::vector<Word> words{flagged(1.0, 1.5, "beep"), flagged(3.0, 3.2, "mute")};
  // With normalize off, amix keeps its default scaling and halves each of the two inputs, which
  // volume=2 undoes. The apad keeps the overlay input from ending early, since amix would rescale
  // the rest if it did, and duration=first stops the endless padding at the song's end.
  auto got = chains(buildFilterStringWithRepeat(words, {}, {}, false, {}));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[4], "[e0]apad[legacyEffectsPad0]");
  EXPECT_EQ(got[5], "[muted][legacyEffectsPad0]amix=inputs=2:duration=first,volume=2[out]");
}

TEST(BuildFilterStringTest, NoWordsPassesThrough) {
  // An empty list skips the [main] and [muted] stages, unlike a list whose words all turn out
  // unusable.
  EXPECT_EQ(BuildFilterString({}), "[0:a]aformat=sample_fmts=s16:sample_rates=44100[out]");
}

TEST(BuildFilterStringTest, SilenceOnlyActionsNeedNoMix) {
  // Unknown and empty actions are silenced like "mute".
  std::vector<Word> words{flagged(1, 2, "mute"), flagged(5, 6, "wobble"), flagged(7, 8, "")};
  std::string graph = BuildFilterString(words);
  EXPECT_EQ(chains(graph).back(), "[muted]anull[out]");
  EXPECT_THAT(graph, Not(HasSubstr("[effects]")));
  // The window of the word with the empty action, 7-8 s padded by 0.1 s.
  EXPECT_THAT(graph, HasSubstr("between(t,6.900000,8.100000)"));
}

TEST(BuildFilterStringTest, UnusableWordsAreLeftOutEntirely) {
  // One word has zero length and the other ends before it starts. Neither gets a silence window,
  // and the beep gets no tone, so [main] reaches [out] through anull alone.
  std::string graph = BuildFilterString({flagged(2, 2, "beep"), flagged(3, 1, "mute")});
  EXPECT_EQ(graph, "[0:a]asetpts=PTS-STARTPTS[main];[main]anull[muted];[muted]anull[out]");
}

TEST(BuildFilterStringTest, OverlayChainsPerEffect) {
  struct Case {
    Word word;
    // Zero selects the fixed level. A positive gain is written with four decimals, and for the
    // generated beep and noise a pan to stereo comes before it.
    double gain;
    std::vector<std::string> want;  // the chains after [muted], before the mix
  };
  // The first word starts at 0, so its padding is cut off there: the window is 0-0.4 rather than
  // -0.1-0.4, which gives a 0.400 s tone and no delay.
  const Case cases[] = {
      {flagged(0, 0.3, "beep"),
       0.5,
       {"sine=f=800:d=0.400[b0]",
        "[b0]pan=stereo|c0=c0|c1=c0,volume=0.5000,afade=t=in:d=0.010,afade=t=out:st=0.390:d=0.010,"
        "adelay=0|0[e0]"}},
      {flagged(2, 2.5, "white_noise"),
       0,
       {"anoisesrc=d=0.700:c=white:r=44100:a=0.3[n0]",
        "[n0]afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010,adelay=1900|1900[e0]"}},
      {flagged(2, 2.5, "white_noise"),
       1.6272,
       {"anoisesrc=d=0.700:c=white:r=44100:a=0.3[n0]",
        "[n0]pan=stereo|c0=c0|c1=c0,volume=1.6272,afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010,"
        "adelay=1900|1900[e0]"}},
      {flagged(2, 2.5, "scratch"),
       0.9441,
       {"[1:a]atrim=0:0.700,asetpts=PTS-STARTPTS,volume=0.9441,afade=t=in:d=0.010,"
        "afade=t=out:st=0.690:d=0.010,adelay=1900|1900[e0]"}},
      {flagged(2, 2.5, "lowpass"),
       0,
       {"[0:a]atrim=1.900:2.600,asetpts=PTS-STARTPTS,lowpass=f=200:p=2,lowpass=f=200:p=2,"
        "afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010,apad,atrim=duration=0.700,adelay=1900|1900[e0]"}},
  };
  for (const Case& c : cases) {
    auto got = chains(BuildFilterStringWithPlan({c.word}, {c.gain}, {}));
    // Drops the [main] and [muted] chains in front and the two mixing chains at the end. A lone
    // overlay still passes through an amix of its own, so those two are there in each case.
    std::vector<std::string> middle(got.begin() + 2, got.end() - 2);
    EXPECT_EQ(middle, c.want) << c.word.action;
    EXPECT_EQ(got[got.size() - 2], "[e0]amix=inputs=1:duration=longest:normalize=0[effects]");
    EXPECT_EQ(got.back(), "[muted][effects]amix=inputs=2:duration=first:normalize=0[out]");
  }
}

TEST(BuildFilterStringTest, GainsFollowWordIndexAndMissingGainsUseFixedLevel) {
  std::vector<Word> words{flagged(1, 1.2, "mute"), flagged(2, 2.2, "beep"), flagged(3, 3.2, "beep")};
  // Gains are looked up by position in the word list, not by overlay. The mute uses up 0.7 without
  // effect, the first beep takes 0.25, and the second beep lies past the end of the list and gets
  // the fixed 0.9.
  std::string graph = BuildFilterStringWithPlan(words, {0.7, 0.25}, {});
  EXPECT_THAT(graph, HasSubstr("[b0]pan=stereo|c0=c0|c1=c0,volume=0.2500,"));
  EXPECT_THAT(graph, HasSubstr("[b1]volume=0.9,"));
}

TEST(BuildFilterStringTest, OverlappingWordsShareSilenceButKeepTheirOverlays) {
  // Padding makes the windows 0.9-1.95 and 1.9-2.4, which overlap by 0.05 s. They merge into one
  // silence of 0.9-2.4, while each tone keeps its own start.
  std::vector<Word> words{flagged(1.0, 1.85, "beep"), flagged(2.0, 2.3, "beep")};
  std::string graph = BuildFilterString(words);
  EXPECT_THAT(graph, HasSubstr("volume='if(between(t,0.900000,2.400000),0,1)'"));
  EXPECT_THAT(graph, HasSubstr("adelay=900|900[e0]"));
  EXPECT_THAT(graph, HasSubstr("adelay=1900|1900[e1]"));
  EXPECT_THAT(graph, HasSubstr("[e0][e1]amix=inputs=2:duration=longest:normalize=0[effects]"));
}

TEST(BuildFilterStringTest, SeveralScratchWordsSplitTheScratchInputInWordOrder) {
  auto one = BuildFilterString({flagged(1, 1.5, "scratch")});
  EXPECT_THAT(one, HasSubstr("[1:a]atrim=0:0.700"));
  EXPECT_THAT(one, Not(HasSubstr("asplit")));

  auto three = chains(BuildFilterString({flagged(1, 1.5, "scratch"), flagged(2, 2.5, "beep"),
                                         flagged(3, 3.5, "scratch"), flagged(4, 4.5, "scratch")}));
  // The split comes before the first overlay, with one output per scratch word. The beep takes
  // chains 4 and 5, so the second scratch is chain 6: it reads [s1] but ends in [e2], because
  // overlays are numbered across all actions.
  EXPECT_EQ(three[2], "[1:a]asplit=3[s0][s1][s2]");
  EXPECT_THAT(three[3], ::testing::StartsWith("[s0]atrim=0:0.700"));
  EXPECT_THAT(three[6], ::testing::StartsWith("[s1]atrim=0:0.700"));
  EXPECT_THAT(three[6], ::testing::EndsWith("adelay=2900|2900[e2]"));
  EXPECT_THAT(three[7], ::testing::StartsWith("[s2]atrim=0:0.700"));
}

TEST(BuildFilterStringTest, ExtraWindowsAreNotSilenced) {
  // The last argument holds the extra window, 5-6 s, which must not show up in the volume
  // expression.
  std::string graph = buildFilterStringWithRepeat({flagged(1, 1.2, "mute")}, {}, {}, true, {{5, 6}});
  EXPECT_EQ(
      graph,
      "[0:a]asetpts=PTS-STARTPTS[main];[main]volume='if(between(t,0.900000,1.300000),0,1)':eval=frame[muted];"
      "[muted]anull[out]");
}

TEST(BuildFilterStringTest, RepeatWordsPlayTheirDonorFromTheSilencedStream) {
  // The bar is four beats of 0.5 s, and donors are looked for in whole bars before the word.
  RepeatPlan plan{0.5, 60, "id3-tbpm", 120, 0};  // a bar is 2 s
  // The beep at 1.0 s stands after a word at 10.1 s on purpose: chains follow list order, not time
  // order.
  std::vector<Word> words{flagged(8.2, 8.3, "mute"), flagged(10.1, 10.5, "repeat"), flagged(1.0, 1.2, "beep"),
                          flagged(20.1, 20.5, "repeat")};
  // Has to exist before the graph is built, because the donor lines checked below are logged
  // during the build.
  testing::LogCapture log;
  auto got = chains(BuildFilterStringWithPlan(words, {}, plan));
  // The bar back touches the muted word, so the donor lies two bars back.
  EXPECT_EQ(got[2], "[muted]asplit=2[mutedAfterRepeat1][repeatSource1]");
  // The padded window is 10.0-10.6. One bar back is 8.0-8.6, which holds the mute at 8.2-8.3, so
  // the donor is 6.0-6.6.
  EXPECT_EQ(got[3],
            "[repeatSource1]atrim=6.000:6.600,asetpts=PTS-STARTPTS,apad,atrim=duration=0.600,"
            "afade=t=in:d=0.010,afade=t=out:st=0.590:d=0.010,adelay=10000|10000[e0]");
  // Beep labels use the overlay number, here 1 after the first repeat, while the repeat labels use
  // the word's index, 1 and 3.
  EXPECT_THAT(got[5], ::testing::StartsWith("[b1]volume=0.9,"));
  // Each repeat splits what the previous one left over, as a filter output label can be read only
  // once. The final mix must therefore take the last remainder, [mutedAfterRepeat3].
  EXPECT_EQ(got[6], "[mutedAfterRepeat1]asplit=2[mutedAfterRepeat3][repeatSource3]");
  EXPECT_THAT(got[7], ::testing::StartsWith("[repeatSource3]atrim=18.000:18.600,"));
  EXPECT_EQ(got[8], "[e0][e1][e2]amix=inputs=3:duration=longest:normalize=0[effects]");
  EXPECT_EQ(got[9], "[mutedAfterRepeat3][effects]amix=inputs=2:duration=first:normalize=0[out]");
  EXPECT_THAT(log.text(),
              HasSubstr("[effects] repeat donor: 2 bar(s) back [6.000-6.600] (word 10.000-10.600)\n"));
  EXPECT_THAT(log.text(),
              HasSubstr("[effects] repeat donor: 1 bar(s) back [18.000-18.600] (word 20.000-20.600)\n"));
}

TEST(BuildFilterStringTest, RepeatWithoutDonorIsOnlySilenced) {
  // Flagged words all around and no tempo: no clean gap within the horizon.
  std::vector<Word> words{flagged(0, 2.0, "mute"), flagged(2.1, 2.5, "repeat"), flagged(2.6, 5, "mute")};
  // Padded, the three windows cover 0-5.1 s without a gap. The repeat then adds no overlay, and
  // the graph ends as it does for muted words.
  std::string graph = BuildFilterString(words);
  EXPECT_EQ(chains(graph).back(), "[muted]anull[out]");
  // The extra windows keep donors off the instrumental spans as well.
  std::string with_extra = buildFilterStringWithRepeat(
      {flagged(10.1, 10.5, "repeat")}, {}, RepeatPlan{0.5, 60, "id3-tbpm", 120, 0}, true, {{7.9, 8.1}});
  // One bar back, 8.0-8.6, runs into the extra window 7.9-8.1, so the donor moves to two bars
  // back.
  EXPECT_THAT(with_extra, HasSubstr("[repeatSource0]atrim=6.000:6.600,"));
}

}  // namespace
}  // namespace quelvox
