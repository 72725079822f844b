#include "effects/tempo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "support/audio.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

constexpr int kRate = 22050;

// `seconds` of a lavfi source decoded the way the analysis stream is: mono s16le at 22,050 Hz.
std::string analysisStream(const std::string& source) {
  testing::TempDir dir;
  std::string raw = dir.file("stream.raw");
  testing::RunFFmpeg({"-f", "lavfi", "-i", source, "-ac", "1", "-ar", "22050", "-f", "s16le", "-y", raw});
  return testing::ReadFile(raw);
}

// A drum-like click track: a decaying 150 Hz thump with a noise tick on every beat, optionally
// under steady noise.
std::string clickTrack(double bpm, double seconds, double noise) {
  std::string clicks = fmt::format(
      "aevalsrc='0.8*exp(-40*mod(t,{p}))*sin(2*PI*150*t)+0.3*exp(-300*mod(t,{p}))*(random(0)-0.5)':s=22050:d="
      "{d}",
      fmt::arg("p", 60 / bpm), fmt::arg("d", seconds));
  if (noise <= 0) return analysisStream(clicks);
  return analysisStream(
      fmt::format("{}[c];anoisesrc=a={}:c=pink:r=22050:d={}:seed=7[n];[c][n]amix=inputs=2:normalize=0",
                  clicks, noise, seconds));
}

std::optional<TempoEstimate> estimate(const std::string& stream) {
  TempoAnalyzer a(kRate);
  a.Write(stream);
  return a.Estimate();
}

TEST(TempoAnalyzerTest, FindsTheBeatOfClickTracks) {
  for (double noise : {0.0, 0.15}) {
    for (double bpm : {70.0, 96.0, 120.0, 150.0, 176.0}) {
      SCOPED_TRACE(fmt::format("{} BPM, noise {}", bpm, noise));
      std::optional<TempoEstimate> e = estimate(clickTrack(bpm, 9, noise));
      if (bpm < 70.7) {  // slower than the longest beat searched (85 hops of 220 samples)
        EXPECT_FALSE(e) << e->bpm;
        continue;
      }
      ASSERT_TRUE(e);
      EXPECT_NEAR(e->bpm, bpm, bpm * 0.01);
      EXPECT_NEAR(e->beat_period, 60 / e->bpm, 1e-12);
      EXPECT_GT(e->confidence, 0.12);
      EXPECT_LE(e->confidence, 1.0);
    }
  }
}

TEST(TempoAnalyzerTest, NoEstimateWithoutABeat) {
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"7.9 s of clicks", clickTrack(120, 7.9, 0)},
      {"silence", std::string(12 * kRate * 2, '\0')},
      {"steady tone", analysisStream("sine=f=440:r=22050:d=12")},
      {"white noise", analysisStream("anoisesrc=a=0.5:c=white:r=22050:d=12:seed=3")},
      {"nothing", ""},
  };
  for (const Case& c : cases) {
    std::optional<TempoEstimate> e = estimate(c.stream);
    EXPECT_FALSE(e) << c.name << ": " << e->bpm;
  }
}

TEST(TempoAnalyzerTest, ChunksOfAnyLengthGiveTheSameCurve) {
  std::string stream = clickTrack(120, 9, 0);
  TempoAnalyzer whole(kRate), pieces(kRate);
  whole.Write(stream);
  for (size_t at = 0, len = 1; at < stream.size(); at += len, len = len % 7 + 1) {
    pieces.Write(std::string_view(stream).substr(at, len));
    pieces.Write("");  // an empty chunk keeps a carried byte
  }
  EXPECT_EQ(whole.onsets(), pieces.onsets());
  EXPECT_EQ(whole.onsets().size(), stream.size() / 2 / 220 - 1);
  ASSERT_TRUE(whole.Estimate());
  EXPECT_EQ(whole.Estimate()->bpm, pieces.Estimate()->bpm);
}

TEST(TempoAnalyzerTest, PeakLagRefinesByParabola) {
  EXPECT_DOUBLE_EQ(peakLag(50, 1, 2, 1), 50);                        // symmetric
  EXPECT_DOUBLE_EQ(peakLag(50, 1, 2, 1.5), 50 + 0.5 * -0.5 / -1.5);  // towards the higher side
  EXPECT_DOUBLE_EQ(peakLag(50, 3, 2, 0), 49.5);                      // shift capped at half a lag
  EXPECT_DOUBLE_EQ(peakLag(50, 2, 1, 2), 50);                        // a trough: no maximum
}

}  // namespace
}  // namespace quelvox
