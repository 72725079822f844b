/*
 * Checks the ffmpeg filter text for muting, effect levels and mixing as exact strings, so changed
 * rounding, order or labels fail here. The silence filter is also run through ffmpeg on encoded
 * files, because whether it covers a window depends on how the decoded audio is cut into frames.
 */
#include "effects/filters.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "support/audio.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

TEST(MuteVolumeExpressionTest, SilencesEachUsableWindow) {
  EXPECT_EQ(MuteVolumeExpression({}), "1");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(MuteVolumeExpression({{1, 1}, {2, nan}}), "1");
  EXPECT_EQ(SilenceFilter({{1, 1}}), "anull");
  // Unusable windows are left out and touching ones joined; the rest are searched by their starts.
  EXPECT_EQ(MuteVolumeExpression({{0.9, 1.6}, {3, 2}, {2.9, 3.3}, {3.3, 3.5}}),
            "if(st(0,t+256/sample_rate)*0+if(gt(ld(0),2.900000),gt(ld(0),2.900000)*lte(t,3.500000),"
            "gt(ld(0),0.900000)*lte(t,1.600000)),0,1)");
}

// A short window just past a decoder frame's start, in inputs of every common rate, layout and
// codec: every sample of the window comes out silent, and the song a few frames away does not.
TEST(SilenceFilterTest, EveryInputRateIsSilentOverTheWholeWindow) {
  testing::TempDir dir;
  struct Format {
    std::string ext;
    std::vector<int> rates;
  } formats[] = {
      {".wav", {8000, 16000, 22050, 44100, 48000, 96000}},
      {".flac", {8000, 16000, 22050, 44100, 48000, 96000}},
      {".mp3", {8000, 16000, 22050, 44100, 48000}},
      {".opus", {16000, 48000}},
  };
  for (const Format& f : formats) {
    for (int rate : f.rates) {
      for (int channels : {1, 2}) {
        std::string name = fmt::format("{}Hz{}ch{}", rate, channels, f.ext);
        SCOPED_TRACE(name);
        std::string in = dir.file(name), out = dir.file("out.raw");
        testing::RunFFmpeg({"-f", "lavfi", "-i", fmt::format("sine=f=440:r={}:d=2", rate), "-ac",
                            std::to_string(channels), "-y", in});
        int decoded = f.ext == ".opus" ? 48000 : rate;  // Opus always decodes at 48 kHz
        // Three samples past sample 8192: a frame starting there begins before the window and must
        // still be silenced.
        double start = 2048.0 * 4 / decoded + 3.0 / decoded, end = start + 0.05;
        // Timestamps restart at 0 so that window times match sample indexes in the mono output.
        testing::RunFFmpeg({"-i", in, "-af", "asetpts=PTS-STARTPTS," + SilenceFilter({{start, end}}), "-ac",
                            "1", "-f", "f32le", "-y", out});
        std::string bytes = testing::ReadFile(out);
        std::vector<float> pcm(bytes.size() / sizeof(float));
        std::memcpy(pcm.data(), bytes.data(), pcm.size() * sizeof(float));
        auto at = [&](double t) { return static_cast<size_t>(t * decoded); };
        ASSERT_GT(pcm.size(), at(end) + 4 * kSilenceFrameSamples);
        size_t loud = 0;
        for (size_t i = at(start); i <= at(end); ++i) loud += pcm[i] != 0.0f;
        EXPECT_EQ(loud, 0u);
        double around = 0;
        for (size_t i = at(end) + 2 * kSilenceFrameSamples; i < at(end) + 4 * kSilenceFrameSamples; ++i)
          around += std::fabs(pcm[i]);
        // The mean level here must exceed 0.05, so a filter that mutes too much fails as well.
        EXPECT_GT(around, 0.1 * kSilenceFrameSamples);
      }
    }
  }
}

TEST(GainAndFadeFilterTest, ChoosesLevelByGainThenFixedLevel) {
  struct Case {
    const char* level;
    bool mono;
    double gain, duration;
    const char* want;
  };
  // A gain above 0 wins over the fixed level and brings the mono-to-stereo pan, which the mono
  // cases at gain 0 lack. Each fade lasts 0.01 s, or half the duration if that is shorter: 0.012 s
  // gives two of 0.006 s.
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
  // Without normalize=0 amix scales by its input count, so volume=3 makes up for three inputs. The
  // apad filters keep effects from ending early, which would change that scaling, and
  // duration=first still ends the mix with the first input.
  EXPECT_EQ(appendFixedMix({}, "[muted]", {"[e0]", "[e1]"}, false, "legacyEffects", "[out]"),
            (std::vector<std::string>{
                "[e0]apad[legacyEffectsPad0]", "[e1]apad[legacyEffectsPad1]",
                "[muted][legacyEffectsPad0][legacyEffectsPad1]amix=inputs=3:duration=first,volume=3[out]"}));
}

}  // namespace
}  // namespace quelvox
