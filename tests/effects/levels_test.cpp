#include "effects/levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "support/words.h"

namespace quelvox {
namespace {

// A profile of 0.05 s blocks at the given levels in dB (power).
LevelProfile profile(const std::vector<double>& db) {
  LevelProfile p;
  p.block_seconds = 0.05;
  for (double d : db) p.block_power.push_back(std::pow(10, d / 10));
  return p;
}

std::string samples(const std::vector<int16_t>& values) {
  std::string out;
  for (int16_t v : values) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  }
  return out;
}

TEST(EffectGainTest, TargetsFloorAndPeakCeiling) {
  auto beep = *GeneratedLevels(Effect::kBeep);
  auto noise = *GeneratedLevels(Effect::kWhiteNoise);
  EXPECT_NEAR(beep.rms_db, -21.0721, 1e-4);
  EXPECT_NEAR(noise.rms_db, -15.2288, 1e-4);
  struct Case {
    Effect effect;
    double context, rms, peak;
    double gain;
  } cases[] = {
      {Effect::kBeep, -20, beep.rms_db, beep.peak_db, 0.5670},         // 6 dB under the music
      {Effect::kBeep, -120, beep.rms_db, beep.peak_db, 0.2012},        // never under -35 dB
      {Effect::kWhiteNoise, -3, noise.rms_db, noise.peak_db, 1.6272},  // 8 dB under
      {Effect::kScratch, 0, -10, -0.5, 0.9441},                        // peak held at -1 dB
  };
  for (const Case& c : cases) {
    std::optional<double> g = EffectGain(c.effect, c.context, c.rms, c.peak);
    ASSERT_TRUE(g);
    EXPECT_NEAR(*g, c.gain, 5e-5) << EffectName(c.effect) << " " << c.context;
  }
  EXPECT_FALSE(EffectGain(Effect::kRepeat, -20, -20, -17));
  EXPECT_FALSE(EffectGain(Effect::kBeep, NAN, -20, -17));
  EXPECT_FALSE(EffectGain(Effect::kScratch, -20, -120, -120));  // a silent scratch sound
  EXPECT_FALSE(GeneratedLevels(Effect::kScratch));
}

TEST(LevelProfileTest, ContextLeavesFlaggedBlocksOutAndFallsBackToTheWholeSong) {
  // 10 s: -30 dB everywhere except -10 dB from 4 to 5 s (a flagged word) and -50 dB from 8 s.
  std::vector<double> db(200, -30);
  for (int i = 80; i < 100; ++i) db[i] = -10;
  for (int i = 160; i < 200; ++i) db[i] = -50;
  LevelProfile p = profile(db);
  std::vector<Window> prot{{4, 5}};
  EXPECT_NEAR(*p.ContextLevel(prot, 4, 5), -30, 1e-9);
  // Around 8 s: two seconds each side, half at -30 and half at -50 dB.
  EXPECT_NEAR(*p.ContextLevel(prot, 8, 8), powerDB((1e-3 + 1e-5) / 2), 1e-9);
  // Everything within 2 s flagged: the whole song outside the flagged windows.
  std::vector<Window> crowded{{0, 5}, {5, 7.5}, {7.5, 10}};
  EXPECT_FALSE(p.cleanLevel({{3, 5}, {5, 7}}, crowded));
  std::vector<Window> around{{2, 5}, {5, 7.1}};
  std::optional<double> whole = p.ContextLevel(around, 5, 5);
  ASSERT_TRUE(whole);
  // Blocks 0-39 at -30 dB, 142-159 at -30 dB, 160-199 at -50 dB.
  EXPECT_NEAR(*whole, powerDB((58 * 1e-3 + 40 * 1e-5) / 98), 1e-9);
  // Too little clean audio anywhere: no level.
  EXPECT_FALSE(p.ContextLevel({{0, 9.8}}, 5, 5));
  EXPECT_TRUE(p.cleanLevel({{0, 20}}, {{0, 9.75}}));  // five clean blocks are enough
  // Excluded windows in any order, overlapping or touching, leave out their union (2 to 7.5 s).
  std::vector<Window> unsorted{{7.1, 7.5}, {2, 3}, {5, 7.1}, {2.5, 5}, {6, 6}};
  EXPECT_NEAR(*p.cleanLevel({{0, 10}}, unsorted), powerDB((50 * 1e-3 + 40 * 1e-5) / 90), 1e-9);
  // Overlapping ranges count each block once.
  EXPECT_NEAR(*profile({-10, -20, -30, -40, -50, -60}).cleanLevel({{0, 0.3}, {0, 0.3}}, {}),
              powerDB((1e-1 + 1e-2 + 1e-3 + 1e-4 + 1e-5 + 1e-6) / 6), 1e-9);
  EXPECT_NEAR(*profile({-10, -20, -30, -40, -50, -60}).cleanLevel({{0.1, 0.3}, {0, 0.2}}, {}),
              powerDB((1e-1 + 1e-2 + 1e-3 + 1e-4 + 1e-5 + 1e-6) / 6), 1e-9);
  EXPECT_FALSE(LevelProfile{}.cleanLevel({{0, 1}}, {}));

  // Many windows at once, as the gains are planned: each gets its own ContextLevel, whether it has
  // music around it or falls back to the whole song.
  std::vector<Window> windows{{5, 5}, {8, 8}, {2.5, 3}, {0, 0.1}, {5, 5}};
  std::vector<std::optional<double>> levels = p.ContextLevels(around, windows);
  ASSERT_EQ(levels.size(), windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    EXPECT_EQ(levels[i], p.ContextLevel(around, windows[i].start, windows[i].end)) << i;
  }
}

TEST(SourceAnalysisReaderTest, BlocksPeakAndDuration) {
  // 5 samples per block at 100 Hz with 0.05 s blocks; the last block is partial.
  SourceAnalysisReader r(100, false, 0.05);
  std::string bytes = samples({16384, -16384, 16384, -16384, 16384, -32768, 0, 0});
  r.Write(bytes.substr(0, 3));  // a sample split across writes
  r.Write(bytes.substr(3));
  r.Write("\x01");  // a last odd byte is dropped
  Result<SourceAnalysis> a = r.Finish();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->levels.block_power.size(), 2u);
  EXPECT_DOUBLE_EQ(a->levels.block_power[0], 0.25);
  EXPECT_DOUBLE_EQ(a->levels.block_power[1], 1.0 / 3);
  EXPECT_DOUBLE_EQ(a->levels.peak, 1.0);
  EXPECT_DOUBLE_EQ(a->levels.block_seconds, 0.05);
  EXPECT_DOUBLE_EQ(a->duration, 0.08);
  EXPECT_FALSE(a->tempo);
  EXPECT_NEAR(a->levels.Source().rms_db, powerDB((0.25 + 1.0 / 3) / 2), 1e-12);
  EXPECT_DOUBLE_EQ(a->levels.Source().peak_db, 0);

  SourceAnalysisReader at_22050(22050, false, 0.05);
  at_22050.Write(samples({100}));
  Result<SourceAnalysis> one = at_22050.Finish();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->levels.block_power.size(), 1u);  // two bytes: one block of one sample
  EXPECT_DOUBLE_EQ(one->levels.block_seconds, 1103.0 / 22050);

  SourceAnalysisReader byte(22050, true, 0.05);
  byte.Write("x");
  EXPECT_EQ(byte.Finish().error().message(), "no audio decoded for level analysis");
  EXPECT_EQ(SourceAnalysisReader(0, false, 0.05).Finish().error().message(),
            "invalid level analysis settings");
  EXPECT_EQ(SourceAnalysisReader(22050, false, 0).Finish().error().message(),
            "invalid level analysis settings");
}

// Levels told while the stream is read are those of the whole profile, and a word whose own
// surroundings decide its level is told as soon as the blocks of its 2 s after are read.
TEST(GrowingContextLevelsTest, TellsEachLevelAsSoonAsTheBlocksDecideIt) {
  // 10 s at 1000 Hz (50 samples per block), louder every second, ending in a partial block.
  std::vector<int16_t> values;
  for (int i = 0; i < 10025; ++i)
    values.push_back(static_cast<int16_t>((i % 2 ? 1 : -1) * (300 + 300 * (i / 1000))));
  std::string bytes = samples(values);
  struct Case {
    std::string name;
    std::vector<Window> windows;  // also the protected windows
    std::vector<bool> early;      // told before the end
  } cases[] = {
      {"words with room around them", {{1.0, 1.4}, {4.0, 4.5}, {7.5, 7.9}}, {true, true, true}},
      {"a word near the end reads the last partial block", {{2.0, 2.3}, {8.6, 9.0}}, {true, false}},
      {"crowded words take the whole song's level",
       {{3.0, 3.5}, {0.0, 3.0}, {3.5, 6.0}},
       {false, false, true}},
      {"no clean block anywhere", {{0.0, 10.1}}, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceAnalysisReader reader(1000, false, 0.05);
    GrowingContextLevels growing(c.windows, c.windows);
    std::vector<std::optional<std::optional<double>>> told(c.windows.size());
    std::vector<double> told_at(c.windows.size(), -1);
    for (size_t at = 0; at < bytes.size(); at += 777) {
      reader.Write(std::string_view(bytes).substr(at, 777));
      for (auto [i, level] : growing.Update(reader.Blocks(), false)) {
        ASSERT_FALSE(told[i]) << "told twice: " << i;
        told[i] = level;
        told_at[i] = static_cast<double>(reader.Blocks().block_power.size()) * 0.05;
      }
    }
    Result<SourceAnalysis> whole = reader.Finish();
    ASSERT_TRUE(whole);
    for (auto [i, level] : growing.Update(whole->levels, true)) {
      ASSERT_FALSE(told[i]) << "told twice: " << i;
      told[i] = level;
    }
    std::vector<std::optional<double>> want = whole->levels.ContextLevels(c.windows, c.windows);
    for (size_t i = 0; i < c.windows.size(); ++i) {
      ASSERT_TRUE(told[i]) << "never told: " << i;
      EXPECT_EQ(*told[i], want[i]) << i;
      EXPECT_EQ(told_at[i] >= 0, c.early[i]) << i;
      if (c.early[i]) {
        EXPECT_LT(told_at[i], c.windows[i].end + 2 + 0.8) << "told late: " << i;  // 777 bytes: 0.39 s
      }
    }
  }
}

TEST(PlanEffectGainsTest, OnlyBeepNoiseAndScratchWordsGetGains) {
  std::vector<Word> words{testing::FlaggedWord(1, 1.5, "beep"), testing::FlaggedWord(3, 3.5, "scratch"),
                          testing::FlaggedWord(5, 5.5, "mute"), testing::FlaggedWord(7, 7.5, "white_noise"),
                          testing::FlaggedWord(9, 8, "beep"),   testing::FlaggedWord(11, 11.5, "repeat")};
  LevelProfile p = profile(std::vector<double>(300, -20));
  std::vector<double> no_scratch = PlanEffectGains(words, p, std::nullopt);
  ASSERT_EQ(no_scratch.size(), words.size());
  EXPECT_NEAR(no_scratch[0], 0.5670, 5e-5);
  EXPECT_EQ(no_scratch[1], 0);
  EXPECT_EQ(no_scratch[2], 0);
  EXPECT_NEAR(no_scratch[3], std::pow(10, (-28 + 15.2288) / 20), 1e-4);
  EXPECT_EQ(no_scratch[4], 0);  // no usable window
  EXPECT_EQ(no_scratch[5], 0);
  std::vector<double> with_scratch = PlanEffectGains(words, p, SoundLevels{-10, -0.5});
  EXPECT_NEAR(with_scratch[1], std::pow(10, (-23 + 10) / 20.0), 1e-9);

  EXPECT_TRUE(
      LevelMatchedActions({testing::FlaggedWord(1, 2, "mute"), testing::FlaggedWord(3, 4, "scratch")}));
  EXPECT_FALSE(
      LevelMatchedActions({testing::FlaggedWord(1, 2, "mute"), testing::FlaggedWord(3, 4, "reverse"),
                           testing::FlaggedWord(5, 6, "lowpass"), testing::FlaggedWord(7, 8, "repeat"),
                           testing::FlaggedWord(4, 3, "beep")}));
}

}  // namespace
}  // namespace quelvox
