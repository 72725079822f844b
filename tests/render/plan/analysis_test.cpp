#include "render/plan/analysis.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "media/tools.h"
#include "render/render.h"
#include "support/audio.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/words.h"

namespace quelvox {
namespace {

using ::testing::HasSubstr;

constexpr int kRate = 44100;

double dbfs(const std::vector<float>& pcm, double from, double to, int channels = 1) {
  return testing::DBFS(testing::RMS(pcm, from, to, kRate, channels));
}

double peakDB(const std::vector<float>& pcm, double from, double to) {
  float peak = 0;
  for (auto i = static_cast<size_t>(from * kRate); i < std::min(pcm.size(), static_cast<size_t>(to * kRate));
       ++i) {
    peak = std::max(peak, std::abs(pcm[i]));
  }
  return 20 * std::log10(peak);
}

// A 12 s click track at `bpm` over a soft pad (a drum-like loop), as MP3 with an optional TBPM tag.
std::string clickSong(const testing::TempDir& dir, double bpm, const std::string& tag) {
  std::string path = dir.file(fmt::format("clicks{}{}.mp3", bpm, tag));
  std::vector<std::string> args{
      "-f",
      "lavfi",
      "-i",
      fmt::format("aevalsrc='0.6*exp(-40*mod(t,{p}))*sin(2*PI*150*t)+0.05*sin(2*PI*330*t)':s=44100:d=12",
                  fmt::arg("p", 60 / bpm)),
      "-ac",
      "2",
      "-c:a",
      "libmp3lame",
      "-b:a",
      "192k"};
  if (!tag.empty()) args.insert(args.end(), {"-id3v2_version", "3", "-metadata", "TBPM=" + tag});
  args.insert(args.end(), {"-y", path});
  testing::RunFFmpeg(args);
  return path;
}

TEST(PlanEffectsTest, TempoFromTheTagOrTheEstimate) {
  testing::TempDir dir;
  struct Case {
    std::string tag;
    std::string log;
  } cases[] = {
      {"120", "[effects] repeat tempo: ID3 TBPM 120.00 BPM\n"},
      {"220", "[effects] repeat tempo: ID3 TBPM 220.00 BPM\n"},
      {"49.9", "[effects] repeat tempo: estimated 96.0"},
      {"", "[effects] repeat tempo: estimated 96.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::string song = clickSong(dir, 96, c.tag);
    testing::LogCapture log;
    EffectPlan plan =
        planEffects({}, Context::Background(), song, {testing::FlaggedWord(5, 5.4, "repeat")}, "");
    EXPECT_THAT(log.text(), HasSubstr(c.log));
    EXPECT_TRUE(plan.gains.empty());  // a repeat word needs no gains
    EXPECT_NEAR(plan.repeat.duration, 12, 0.06);
    if (plan.repeat.tempo_source == "estimated") {
      EXPECT_NEAR(plan.repeat.bpm, 96, 1);
    }
  }
}

TEST(PlanEffectsTest, DecodesOnlyWhenAWordNeedsItAndFallsBackOnFailure) {
  testing::TempDir dir;
  std::string song = dir.file("song.wav");
  testing::MakeSine(song, 3, 440, kRate, 2, 0.5);
  renderFFmpeg missing{dir.file("no-ffmpeg")};
  {
    testing::LogCapture log;
    EffectPlan plan =
        planEffects(missing, Context::Background(), song,
                    {testing::FlaggedWord(1, 1.2, "mute"), testing::FlaggedWord(1.5, 1.7, "reverse"),
                     testing::FlaggedWord(2, 2.2, "lowpass")},
                    "");
    EXPECT_TRUE(plan.gains.empty());
    EXPECT_EQ(plan.repeat.tempo_source, "");
    EXPECT_EQ(log.text(), "");  // nothing was decoded
  }
  {
    testing::LogCapture log;
    EffectPlan plan =
        planEffects(missing, Context::Background(), song, {testing::FlaggedWord(1, 1.2, "beep")}, "");
    EXPECT_TRUE(plan.gains.empty());
    EXPECT_THAT(log.text(),
                HasSubstr("[effects] WARNING: level analysis failed; using fixed effect levels: "));
  }
  // A silent scratch sound measures -120 dB: its word keeps the fixed level, the beep is matched.
  std::string silent = dir.file("silent.wav");
  testing::MakeSilence(silent, 1);
  EffectPlan plan =
      planEffects({}, Context::Background(), song,
                  {testing::FlaggedWord(1, 1.2, "scratch"), testing::FlaggedWord(2, 2.2, "beep")}, silent);
  ASSERT_EQ(plan.gains.size(), 2u);
  EXPECT_EQ(plan.gains[0], 0);
  EXPECT_GT(plan.gains[1], 0);

  // Errors of the decode itself: a decoder that fails after some audio, and one that gives none.
  std::string failing = dir.Write("ffmpeg", "#!/bin/sh\nprintf 'abcd'\necho ' broken frame ' >&2\nexit 1\n");
  chmod(failing.c_str(), 0755);
  Result<SourceAnalysis> bad = analyzeSource({failing}, Context::Background(), song, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "decode for level analysis: exit status 1: broken frame");
  std::string text = dir.Write("notes.txt", "not audio");
  EXPECT_EQ(analyzeSource({}, Context::Background(), text, false).error().message(),
            "no audio decoded for level analysis");
  std::string empty = dir.file("empty.wav");
  testing::RunFFmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100", "-t", "0", "-y", empty});
  EXPECT_EQ(analyzeSource({}, Context::Background(), empty, false).error().message(),
            "no audio decoded for level analysis");
}

// The gains told while the song is analysed are planEffects' gains, for words with room around
// them and for crowded words that take the whole song's level, and the repeat plan told at the end
// is planEffects' plan; a failed analysis leaves the fixed levels and no tempo with planEffects'
// warnings, and a stopped wait gives up.
TEST(StreamedEffectPlanTest, TellsPlanEffectsPlan) {
  testing::TempDir dir;
  std::string song = dir.file("steps.wav"), scratch = dir.file("scratch.wav");
  // 12 s of pink noise whose level steps up every 3 s.
  testing::RunFFmpeg({"-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.5:r=44100:d=12:seed=3", "-af",
                      "volume='0.05+0.3*floor(t/3)':eval=frame", "-ac", "2", "-y", song});
  testing::MakeNoise(scratch, 0.8, 0.4);
  std::vector<Word> words{
      testing::FlaggedWord(1.0, 1.3, "beep"),       testing::FlaggedWord(4.2, 4.6, "white_noise"),
      testing::FlaggedWord(6.5, 6.8, "scratch"),    testing::FlaggedWord(7.6, 7.9, "repeat"),
      testing::FlaggedWord(8.0, 9.5, "beep"),       testing::FlaggedWord(9.5, 10.0, "white_noise"),
      testing::FlaggedWord(10.0, 11.95, "scratch"), testing::FlaggedWord(11.9, 12.0, "lowpass"),
  };
  auto samePlan = [](const RepeatPlan& got, const RepeatPlan& want) {
    EXPECT_EQ(got.Describe(), want.Describe());
    EXPECT_EQ(got.beat_period, want.beat_period);
    EXPECT_EQ(got.duration, want.duration);
  };
  EffectPlan plan = planEffects({}, Context::Background(), song, words, scratch);
  ASSERT_EQ(plan.gains.size(), words.size());
  EXPECT_NEAR(plan.repeat.duration, 12, 0.01);
  {
    testing::LogCapture log;
    StreamedEffectPlan streamed({}, Context::Background(), song, words, scratch);
    for (size_t k = 0; k < words.size(); ++k)
      EXPECT_EQ(streamed.Gain(k, Context::Background()), plan.gains[k]) << k;
    std::optional<RepeatPlan> repeat = streamed.Repeat(Context::Background());
    ASSERT_TRUE(repeat);
    samePlan(*repeat, plan.repeat);
    EXPECT_THAT(log.text(), HasSubstr("[effects] " + plan.repeat.Describe()));
  }
  {
    // Repeat words alone: the song is analysed for the tempo and the length only.
    std::vector<Word> repeat_only{words[3]};
    StreamedEffectPlan streamed({}, Context::Background(), song, repeat_only, "");
    samePlan(streamed.Repeat(Context::Background()).value(),
             planEffects({}, Context::Background(), song, repeat_only, "").repeat);
    EXPECT_EQ(streamed.Gain(0, Context::Background()), 0);
  }
  EXPECT_GT(plan.gains[0], 0);
  EXPECT_GT(plan.gains[2], 0);  // measured against the scratch sound
  EXPECT_GT(plan.gains[5], 0);  // the whole song's level

  testing::LogCapture log;
  {
    StreamedEffectPlan failed({}, Context::Background(), dir.Write("notes.txt", "not audio"), words, scratch);
    for (size_t k = 0; k < words.size(); ++k) EXPECT_EQ(failed.Gain(k, Context::Background()), 0) << k;
    EXPECT_EQ(failed.Repeat(Context::Background()).value().beat_period, 0);
  }
  EXPECT_THAT(log.text(), HasSubstr("[effects] WARNING: level analysis failed; using fixed effect levels: "));
  EXPECT_THAT(log.text(), HasSubstr("[effects] repeat tempo: none (nearest clean gap)"));

  // A decoder that never ends: a wait whose context ends gives up, and the destructor stops it.
  std::string stuck = dir.Write("ffmpeg", "#!/bin/sh\nsleep 30\n");
  chmod(stuck.c_str(), 0755);
  StreamedEffectPlan never({stuck}, Context::Background(), song, words, "");
  Context soon = Context::Background().WithTimeout(std::chrono::milliseconds(50));
  EXPECT_EQ(never.Gain(0, soon), 0);
  EXPECT_FALSE(never.Repeat(soon));
}

// Beeps on a quiet and on a loud song sit 6 dB under the music around them, never under -35 dB
// and never over -1 dB peak.
TEST(LevelMatchedRenderTest, BeepsFollowTheSongsLevel) {
  testing::TempDir dir;
  testing::TempHome home;
  struct Case {
    const char* name;
    double amplitude;
    double want_db;  // beep level relative to full scale; NAN: music - 6 dB
  } cases[] = {
      {"loud", 0.9, NAN},
      {"middle", 0.4, NAN},
      {"quiet", 0.005, -35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string song = dir.file(std::string(c.name) + ".wav");
    // Pink noise, so the music has a level but no 800 Hz tone of its own.
    testing::RunFFmpeg({"-f", "lavfi", "-i",
                        fmt::format("anoisesrc=c=pink:a={}:r=44100:d=6:seed=5", c.amplitude), "-ac", "2",
                        "-y", song});
    std::string out = dir.file(std::string(c.name) + "-clean.wav");
    RenderResult r = RenderAudioWithPiecesUsing(
        Context::Background(), song, out,
        {testing::FlaggedWord(2.0, 2.5, "beep"), testing::FlaggedWord(4.0, 4.4, "beep")}, "mp3", {});
    ASSERT_FALSE(r.error) << r.error->message();
    // Both channels kept: a float downmix to mono would add 3 dB to equal channels.
    std::vector<float> pcm = testing::DecodePCM(out, kRate, 2);
    std::vector<float> src = testing::DecodePCM(song, kRate, 2);
    double music = testing::DBFS(std::sqrt((std::pow(testing::RMS(src, 0, 1.9, kRate, 2), 2) +
                                            std::pow(testing::RMS(src, 2.6, 3.9, kRate, 2), 2)) /
                                           2));
    double want = std::isnan(c.want_db) ? music - 6 : c.want_db;
    EXPECT_NEAR(dbfs(pcm, 1.95, 2.55, 2), want, 0.5) << "music at " << music;
    EXPECT_GE(dbfs(pcm, 1.95, 2.55, 2), -35.5);
    EXPECT_LT(peakDB(pcm, 1.9, 2.6), -1);
    EXPECT_NEAR(dbfs(pcm, 3.95, 4.45, 2), want, 0.5);
  }
}

TEST(RepeatRenderTest, TheWindowPlaysItsDonorBarsAway) {
  testing::TempDir dir;
  testing::TempHome home;
  // 120 BPM, tagged: the word at 6.1-6.5 s (window 6.0-6.6) takes 4.0-4.6 s, one bar back. The
  // song gets louder every bar, so the donor's level tells where it came from.
  std::string song = dir.file("song.mp3");
  testing::RunFFmpeg(
      {"-f", "lavfi", "-i",
       "aevalsrc='(0.05+0.05*floor(t/2))*(0.5+exp(-30*mod(t,0.5)))*sin(2*PI*220*t)':s=44100:d=10", "-ac", "2",
       "-c:a", "libmp3lame", "-b:a", "192k", "-id3v2_version", "3", "-metadata", "TBPM=120", "-y", song});
  std::string out = dir.file("clean.mp3");
  testing::LogCapture log;
  RenderResult r = RenderAudioWithPiecesUsing(Context::Background(), song, out,
                                              {testing::FlaggedWord(6.1, 6.5, "repeat")}, "mp3", {});
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_THAT(log.text(),
              HasSubstr("[effects] repeat donor: 1 bar(s) back [4.000-4.600] (word 6.000-6.600)"));
  std::vector<float> pcm = testing::DecodePCM(out, kRate, 1);
  std::vector<float> src = testing::DecodePCM(song, kRate, 1);
  EXPECT_GT(dbfs(pcm, 6.05, 6.55), -40) << "not silent";
  EXPECT_NEAR(dbfs(pcm, 6.05, 6.55), dbfs(src, 4.05, 4.55), 0.5);
  EXPECT_GT(dbfs(src, 6.05, 6.55) - dbfs(src, 4.05, 4.55), 2) << "the fixture's bars differ in level";
  EXPECT_NEAR(dbfs(pcm, 7, 9), dbfs(src, 7, 9), 0.3);
}

}  // namespace
}  // namespace quelvox
