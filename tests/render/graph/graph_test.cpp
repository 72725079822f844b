#include "render/graph/graph.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "instrumental/plan.h"
#include "render/synth/overlays.h"
#include "render/synth/synthesized_file.h"
#include "support/audio.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/words.h"

namespace quelvox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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
  std::vector<Word> words{testing::FlaggedWord(1.0, 1.5, "beep"), testing::FlaggedWord(3.0, 3.2, "mute"),
                          testing::FlaggedWord(5.0, 5.4, "reverse")};
  EXPECT_EQ(BuildFilterString(words),
            "[0:a]asetpts=PTS-STARTPTS[main];"
            "[main]asetnsamples=n=256:p=0,volume='if(st(0,t+256/sample_rate)*0+if(gt(ld(0),2.900000),"
            "if(gt(ld(0),4.750000),gt(ld(0),4.750000)*lte(t,5.650000),gt(ld(0),2.900000)*lte(t,3.300000)),"
            "gt(ld(0),0.900000)*lte(t,1.600000)),0,1)':eval=frame,asetnsamples=n=4096:p=0[muted];"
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
  std::vector<Word> words{testing::FlaggedWord(1.0, 1.5, "beep"), testing::FlaggedWord(3.0, 3.2, "mute")};
  auto got = chains(buildFilterStringWithRepeat(words, {}, {}, false, {}));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[4], "[e0]apad[legacyEffectsPad0]");
  EXPECT_EQ(got[5], "[muted][legacyEffectsPad0]amix=inputs=2:duration=first,volume=2[out]");
}

TEST(BuildFilterStringTest, NoWordsPassesThrough) {
  EXPECT_EQ(BuildFilterString({}), "[0:a]aformat=sample_fmts=s16:sample_rates=44100[out]");
}

TEST(BuildFilterStringTest, SilenceOnlyActionsNeedNoMix) {
  // Unknown and empty actions are silenced like "mute".
  std::vector<Word> words{testing::FlaggedWord(1, 2, "mute"), testing::FlaggedWord(5, 6, "wobble"),
                          testing::FlaggedWord(7, 8, "")};
  std::string graph = BuildFilterString(words);
  EXPECT_EQ(chains(graph).back(), "[muted]anull[out]");
  EXPECT_THAT(graph, Not(HasSubstr("[effects]")));
  EXPECT_THAT(graph, HasSubstr("gt(ld(0),6.900000)*lte(t,8.100000)"));
}

TEST(BuildFilterStringTest, UnusableWordsAreLeftOutEntirely) {
  std::string graph =
      BuildFilterString({testing::FlaggedWord(2, 2, "beep"), testing::FlaggedWord(3, 1, "mute")});
  EXPECT_EQ(graph, "[0:a]asetpts=PTS-STARTPTS[main];[main]anull[muted];[muted]anull[out]");
}

TEST(BuildFilterStringTest, OverlayChainsPerEffect) {
  struct Case {
    Word word;
    double gain;
    std::vector<std::string> want;  // the chains after [muted], before the mix
  };
  const Case cases[] = {
      {testing::FlaggedWord(0, 0.3, "beep"),
       0.5,
       {"sine=f=800:d=0.400[b0]",
        "[b0]pan=stereo|c0=c0|c1=c0,volume=0.5000,afade=t=in:d=0.010,afade=t=out:st=0.390:d=0.010,"
        "adelay=0|0[e0]"}},
      {testing::FlaggedWord(2, 2.5, "white_noise"),
       0,
       {"anoisesrc=d=0.700:c=white:r=44100:a=0.3[n0]",
        "[n0]afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010,adelay=1900|1900[e0]"}},
      {testing::FlaggedWord(2, 2.5, "white_noise"),
       1.6272,
       {"anoisesrc=d=0.700:c=white:r=44100:a=0.3[n0]",
        "[n0]pan=stereo|c0=c0|c1=c0,volume=1.6272,afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010,"
        "adelay=1900|1900[e0]"}},
      {testing::FlaggedWord(2, 2.5, "scratch"),
       0.9441,
       {"[1:a]atrim=0:0.700,asetpts=PTS-STARTPTS,volume=0.9441,afade=t=in:d=0.010,"
        "afade=t=out:st=0.690:d=0.010,adelay=1900|1900[e0]"}},
      {testing::FlaggedWord(2, 2.5, "lowpass"),
       0,
       {"[0:a]atrim=1.900:2.600,asetpts=PTS-STARTPTS,lowpass=f=200:p=2,lowpass=f=200:p=2,"
        "afade=t=in:d=0.010,afade=t=out:st=0.690:d=0.010,apad,atrim=duration=0.700,adelay=1900|1900[e0]"}},
  };
  for (const Case& c : cases) {
    auto got = chains(BuildFilterStringWithPlan({c.word}, {c.gain}, {}));
    std::vector<std::string> middle(got.begin() + 2, got.end() - 2);
    EXPECT_EQ(middle, c.want) << c.word.action;
    EXPECT_EQ(got[got.size() - 2], "[e0]amix=inputs=1:duration=longest:normalize=0[effects]");
    EXPECT_EQ(got.back(), "[muted][effects]amix=inputs=2:duration=first:normalize=0[out]");
  }
}

TEST(BuildFilterStringTest, GainsFollowWordIndexAndMissingGainsUseFixedLevel) {
  std::vector<Word> words{testing::FlaggedWord(1, 1.2, "mute"), testing::FlaggedWord(2, 2.2, "beep"),
                          testing::FlaggedWord(3, 3.2, "beep")};
  std::string graph = BuildFilterStringWithPlan(words, {0.7, 0.25}, {});
  EXPECT_THAT(graph, HasSubstr("[b0]pan=stereo|c0=c0|c1=c0,volume=0.2500,"));
  EXPECT_THAT(graph, HasSubstr("[b1]volume=0.9,"));
}

TEST(BuildFilterStringTest, OverlappingWordsShareSilenceButKeepTheirOverlays) {
  std::vector<Word> words{testing::FlaggedWord(1.0, 1.85, "beep"), testing::FlaggedWord(2.0, 2.3, "beep")};
  std::string graph = BuildFilterString(words);
  EXPECT_THAT(graph,
              HasSubstr("volume='if(st(0,t+256/sample_rate)*0+gt(ld(0),0.900000)*lte(t,2.400000),0,1)'"));
  EXPECT_THAT(graph, HasSubstr("adelay=900|900[e0]"));
  EXPECT_THAT(graph, HasSubstr("adelay=1900|1900[e1]"));
  EXPECT_THAT(graph, HasSubstr("[e0][e1]amix=inputs=2:duration=longest:normalize=0[effects]"));
}

TEST(BuildFilterStringTest, SeveralScratchWordsSplitTheScratchInputInWordOrder) {
  auto one = BuildFilterString({testing::FlaggedWord(1, 1.5, "scratch")});
  EXPECT_THAT(one, HasSubstr("[1:a]atrim=0:0.700"));
  EXPECT_THAT(one, Not(HasSubstr("asplit")));

  auto three = chains(
      BuildFilterString({testing::FlaggedWord(1, 1.5, "scratch"), testing::FlaggedWord(2, 2.5, "beep"),
                         testing::FlaggedWord(3, 3.5, "scratch"), testing::FlaggedWord(4, 4.5, "scratch")}));
  EXPECT_EQ(three[2], "[1:a]asplit=3[s0][s1][s2]");
  EXPECT_THAT(three[3], ::testing::StartsWith("[s0]atrim=0:0.700"));
  EXPECT_THAT(three[6], ::testing::StartsWith("[s1]atrim=0:0.700"));
  EXPECT_THAT(three[6], ::testing::EndsWith("adelay=2900|2900[e2]"));
  EXPECT_THAT(three[7], ::testing::StartsWith("[s2]atrim=0:0.700"));
}

TEST(BuildFilterStringTest, ExtraWindowsAreNotSilenced) {
  std::string graph =
      buildFilterStringWithRepeat({testing::FlaggedWord(1, 1.2, "mute")}, {}, {}, true, {{5, 6}});
  EXPECT_EQ(
      graph,
      "[0:a]asetpts=PTS-STARTPTS[main];[main]asetnsamples=n=256:p=0,"
      "volume='if(st(0,t+256/"
      "sample_rate)*0+gt(ld(0),0.900000)*lte(t,1.300000),0,1)':eval=frame,asetnsamples=n=4096:p=0[muted];"
      "[muted]anull[out]");
}

TEST(BuildFilterStringTest, RepeatWordsPlayTheirDonorFromTheSilencedStream) {
  RepeatPlan plan{0.5, 60, "id3-tbpm", 120, 0};  // a bar is 2 s
  std::vector<Word> words{testing::FlaggedWord(8.2, 8.3, "mute"), testing::FlaggedWord(10.1, 10.5, "repeat"),
                          testing::FlaggedWord(1.0, 1.2, "beep"), testing::FlaggedWord(20.1, 20.5, "repeat")};
  testing::LogCapture log;
  auto got = chains(BuildFilterStringWithPlan(words, {}, plan));
  // The bar back touches the muted word, so the donor lies two bars back.
  EXPECT_EQ(got[2], "[muted]asplit=2[mutedAfterRepeat1][repeatSource1]");
  EXPECT_EQ(got[3],
            "[repeatSource1]atrim=6.000:6.600,asetpts=PTS-STARTPTS,apad,atrim=duration=0.600,"
            "afade=t=in:d=0.010,afade=t=out:st=0.590:d=0.010,adelay=10000|10000[e0]");
  EXPECT_THAT(got[5], ::testing::StartsWith("[b1]volume=0.9,"));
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
  std::vector<Word> words{testing::FlaggedWord(0, 2.0, "mute"), testing::FlaggedWord(2.1, 2.5, "repeat"),
                          testing::FlaggedWord(2.6, 5, "mute")};
  std::string graph = BuildFilterString(words);
  EXPECT_EQ(chains(graph).back(), "[muted]anull[out]");
  // The extra windows keep donors off the instrumental spans as well.
  std::string with_extra =
      buildFilterStringWithRepeat({testing::FlaggedWord(10.1, 10.5, "repeat")}, {},
                                  RepeatPlan{0.5, 60, "id3-tbpm", 120, 0}, true, {{7.9, 8.1}});
  EXPECT_THAT(with_extra, HasSubstr("[repeatSource0]atrim=6.000:6.600,"));
}

// A render that starts before its repeat plan is known: the synthesised overlays without donors,
// then the donors of the plan, are those of a plan that knew the tempo; the graph is the same,
// and the donors are logged only once chosen.
TEST(BuildFilterStringTest, DonorsChosenLaterCompleteTheSameOverlays) {
  std::vector<Word> words{
      testing::FlaggedWord(8.2, 8.3, "mute"),      testing::FlaggedWord(10.1, 10.5, "repeat"),
      testing::FlaggedWord(1.0, 1.2, "beep"),      testing::FlaggedWord(20.1, 20.5, "repeat"),
      testing::FlaggedWord(14.0, 14.3, "reverse"), testing::FlaggedWord(6.1, 6.4, "lowpass")};
  auto bySample = [](const std::vector<placedCut>& cuts) {
    std::vector<std::vector<int64_t>> out;
    for (const placedCut& c : cuts)
      out.push_back({static_cast<int64_t>(c.effect), c.start, c.length, c.from, c.to, c.loop, c.fade_in,
                     c.fade_out_start, c.fade_out});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Word> words;
    RepeatPlan plan;
    int64_t donors_from;  // the first repeat word's padded window's start
  } cases[] = {
      {"tag tempo", words, RepeatPlan{0.5, 60, "id3-tbpm", 120, 0}, 441000},
      {"no tempo", words, RepeatPlan{}, 441000},
      // No clean gap near the repeat word: no donor, yet the graph reads the synthesised input.
      {"no donor",
       {testing::FlaggedWord(0, 2.0, "mute"), testing::FlaggedWord(2.1, 2.5, "repeat"),
        testing::FlaggedWord(2.6, 5, "mute")},
       RepeatPlan{},
       88200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderPlan known_plan = PlanRender(c.words, {}, c.plan, {});
    SynthesizedOverlays known = SynthesizedOf(known_plan);
    std::string want = SynthesizedGraph(known_plan, 1);

    testing::LogCapture log;
    RenderPlan later_plan = PlanRender(c.words, {}, {}, {}, false);
    SynthesizedOverlays later = SynthesizedOf(later_plan);
    std::string graph = SynthesizedGraph(later_plan, 1);
    EXPECT_THAT(log.text(), Not(HasSubstr("repeat donor")));
    EXPECT_TRUE(later.donorsLater());
    EXPECT_EQ(later.sounds.size(), known.sounds.size());
    EXPECT_EQ(later.donors_from, c.donors_from);

    std::vector<placedCut> donors = DonorCuts(c.words, c.plan, {});
    std::vector<placedCut> all = later.cuts;
    all.insert(all.end(), donors.begin(), donors.end());
    std::stable_sort(all.begin(), all.end(),
                     [](const placedCut& a, const placedCut& b) { return a.from < b.from; });
    EXPECT_EQ(bySample(all), bySample(known.cuts));
    for (const placedCut& d : donors) EXPECT_EQ(d.effect, Effect::kRepeat);
    EXPECT_EQ(SilencingFilter(later_plan), SilencingFilter(known_plan));
    EXPECT_EQ(graph, want);
    if (!known.empty()) {
      EXPECT_THAT(log.text(), HasSubstr("repeat donor: "));
    } else {
      // The plan found no donor: the graph mixes in a stream that stays silent.
      EXPECT_TRUE(donors.empty());
      EXPECT_THAT(graph,
                  ::testing::EndsWith("[1:a]amix=inputs=1:duration=longest:normalize=0[effects];"
                                      "[muted][effects]amix=inputs=2:duration=first:normalize=0[out]"));
    }
  }
  // A plan that knows its tempo chooses the donors at once.
  std::string graph = OneGraph(PlanRender(words, {}, RepeatPlan{0.5, 60, "id3-tbpm", 120, 0}, {}), true);
  EXPECT_THAT(graph, HasSubstr("[repeatSource1]atrim=4.000:4.600,"));
}

// The synthesised overlays against the one graph: both run by the real ffmpeg on an 8 s song, their
// raw output compared sample by sample. White noise gets a fixed seed in the graph, as the render
// does with instrumental windows.
class GraphEquivalenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    testing::RunFFmpeg({"-f", "lavfi", "-i",
                        "aevalsrc='0.3*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*3*t))+0.1*sin(2*PI*1250*t)|"
                        "0.3*sin(2*PI*330*t)+0.1*sin(2*PI*97*t)':s=44100:d=8",
                        "-c:a", "pcm_s16le", "-y", dir_->file("song.wav")});
    // Longer than any scratch window, so that no window plays the looped sound's seam: the one
    // graph's trim of it goes by the input's time stamps, which jump at each loop by the MP3's
    // start padding.
    testing::RunFFmpeg({"-f", "lavfi", "-i", "anoisesrc=d=1.1:c=pink:r=44100:a=0.4:seed=7", "-ac", "2",
                        "-c:a", "libmp3lame", "-y", dir_->file("scratch.mp3")});
  }
  static void TearDownTestSuite() { delete dir_; }

  // The graph's output as 32-bit float stereo samples. Input 1 is the looped scratch sound with
  // `scratch`, or the raw PCM file `raw` of synthesised overlays when it is given.
  std::vector<float> run(std::string graph, bool scratch, const std::string& raw = "") {
    graph = std::regex_replace(graph, std::regex("anoisesrc=d="), "anoisesrc=seed=0:d=");
    std::string out = dir_->file("out.raw");
    std::vector<std::string> args{"-i", dir_->file("song.wav")};
    if (scratch) args.insert(args.end(), {"-stream_loop", "-1", "-i", dir_->file("scratch.mp3")});
    if (!raw.empty()) {
      std::vector<std::string> in = rawPCMInputArgs(44100, raw);
      args.insert(args.end(), in.begin(), in.end());
    }
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[out]", "-ac", "2", "-ar", "44100", "-c:a",
                             "pcm_f32le", "-f", "f32le", "-y", out});
    testing::RunFFmpeg(args);
    std::ifstream in(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> pcm(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), pcm.size() * sizeof(float), reinterpret_cast<char*>(pcm.data()));
    return pcm;
  }

  static testing::TempDir* dir_;
};

testing::TempDir* GraphEquivalenceTest::dir_ = nullptr;

// `got` against `want` (stereo frames): the same samples within -90 dBFS, except inside the
// `noise` sounds, whose noise is not ffmpeg's: there the level of each must be within 0.3 dB.
void expectSameSamples(const std::vector<float>& got, const std::vector<float>& want,
                       const std::vector<placedSound>& noise, const std::string& graph) {
  ASSERT_EQ(got.size(), want.size());
  std::vector<bool> skip(want.size() / 2);
  for (const placedSound& n : noise) {
    double got_power = 0, want_power = 0;
    for (int64_t f = n.start; f < n.start + n.length && static_cast<size_t>(f) < skip.size(); ++f) {
      skip[f] = true;
      for (size_t c = 0; c < 2; ++c) {
        got_power += static_cast<double>(got[2 * f + c]) * got[2 * f + c];
        want_power += static_cast<double>(want[2 * f + c]) * want[2 * f + c];
      }
    }
    EXPECT_NEAR(10 * std::log10(got_power / want_power), 0, 0.3)
        << "noise at " << static_cast<double>(n.start) / 44100 << " s";
  }
  double worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (skip[i / 2]) continue;
    double diff = std::fabs(static_cast<double>(got[i]) - want[i]);
    if (diff > worst) worst = diff, at = i;
  }
  EXPECT_LT(20 * std::log10(std::max(worst, 1e-12)), -90)
      << "at " << static_cast<double>(at / 2) / 44100 << " s\n"
      << graph;
}

// `count` words of `length` seconds every `spacing` seconds from `first`, the actions taken in
// turn from `actions`.
std::vector<Word> spread(const std::vector<std::string>& actions, int count, double first, double spacing,
                         double length) {
  std::vector<Word> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(
        testing::FlaggedWord(first + i * spacing, first + i * spacing + length, actions[i % actions.size()]));
  }
  return out;
}

TEST_F(GraphEquivalenceTest, SynthesizedOverlaysSoundLikeTheOneGraph) {
  struct Case {
    std::string name;
    std::vector<Word> words;
    std::vector<double> gains;
    RepeatPlan plan;
  };
  // Words every 0.45 s leave 0.1 s between their windows; the extra words overlap others, so
  // their overlays need a lane of their own.
  std::vector<Word> beeps = spread({"beep"}, 16, 0.0, 0.45, 0.15);
  beeps.push_back(testing::FlaggedWord(1.4, 1.7, "beep"));
  beeps.push_back(testing::FlaggedWord(3.2, 3.3, "beep"));
  std::vector<double> gains;
  for (size_t i = 0; i < 18; ++i) gains.push_back(i % 3 == 0 ? 0 : 0.2 + 0.05 * static_cast<double>(i));
  std::vector<Word> scratches = spread({"scratch"}, 8, 0.3, 0.9, 0.5);
  scratches.push_back(testing::FlaggedWord(2.0, 2.1, "scratch"));
  scratches.push_back(testing::FlaggedWord(5.0, 5.9, "scratch"));
  const RepeatPlan tempo{0.5, 8, "id3-tbpm", 120, 0};  // bars of 2 s, donors back and forward
  std::vector<Word> repeats{
      testing::FlaggedWord(0.3, 0.5, "repeat"),  testing::FlaggedWord(2.4, 2.6, "repeat"),
      testing::FlaggedWord(2.7, 2.75, "repeat"), testing::FlaggedWord(4.0, 4.4, "repeat"),
      testing::FlaggedWord(6.3, 6.5, "repeat"),  testing::FlaggedWord(6.8, 7.0, "mute")};
  // Without a tempo donors come from clean gaps, looped when shorter than the word.
  std::vector<Word> gap_repeats = spread({"repeat", "mute"}, 10, 0.5, 0.6, 0.25);
  gap_repeats.push_back(testing::FlaggedWord(7.0, 7.6, "repeat"));
  const Case cases[] = {
      {"beeps with per-word gains", beeps, gains, {}},
      {"white noise", spread({"white_noise"}, 16, 0.2, 0.45, 0.15), gains, {}},
      {"scratch", scratches, {0, 0.8, 0, 1.3}, {}},
      {"repeat on bars", repeats, {}, tempo},
      {"repeat from gaps", gap_repeats, {}, {}},
      {"reverse", spread({"reverse"}, 12, 0.05, 0.6, 0.2), {}, {}},
      {"lowpass", spread({"lowpass"}, 18, 0.1, 0.42, 0.2), {}, {}},
      // Mostly silenced windows: the constant-cost graph looks each frame up among them.
      {"silenced windows",
       spread({"mute", "mute", "beep", "mute", "repeat"}, 17, 0.1, 0.45, 0.12),
       {},
       tempo},
      {"mixed",
       spread({"beep", "white_noise", "scratch", "reverse", "repeat", "lowpass", "mute"}, 20, 0.0, 0.39, 0.1),
       gains, tempo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    RenderPlan plan = PlanRender(c.words, c.gains, c.plan, {});
    std::string one = OneGraph(plan, true);
    bool scratch = one.find("atrim=0:") != std::string::npos;
    std::vector<float> want = run(one, scratch);

    // Every overlay synthesised by the program into one raw input: the graph then cuts nothing
    // from the song and makes no sound of its own.
    SynthesizedOverlays synth = SynthesizedOverlaysOf(plan);
    std::string graph = SynthesizedGraph(plan, 1);
    std::vector<placedSound> noise;
    std::copy_if(synth.sounds.begin(), synth.sounds.end(), std::back_inserter(noise),
                 [](const placedSound& p) { return p.effect == Effect::kWhiteNoise; });
    for (const char* own : {"sine=", "anoisesrc", "asegment", "asplit", "concat", "atrim"})
      EXPECT_THAT(graph, Not(HasSubstr(own)));
    ASSERT_FALSE(synth.empty());
    Result<std::string> raw = testing::WriteSynthesizedOverlays(
        renderFFmpeg{}, Context::Background(), synth, dir_->file("scratch.mp3"), dir_->file("song.wav"));
    ASSERT_TRUE(raw) << raw.error().message();
    std::vector<float> got = run(graph, false, *raw);
    ::unlink(raw->c_str());
    expectSameSamples(got, want, noise, graph);
  }
}

}  // namespace
}  // namespace quelvox
