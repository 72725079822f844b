/*
 * Checks that a replacement piece is raised to the song's level where both carry the same bass
 * line, and left alone otherwise. The gain estimate, its application and the peak estimate are
 * first tried on generated frames in memory. The fixture then makes WAV files with FFmpeg, decodes
 * them and runs the whole matching, and the result is read back from the decoded PCM and the log.
 */
#include "instrumental/levels.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>

#include "base/files.h"
#include "instrumental/plan.h"
#include "support/audio.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kRate = 44100;

// `seconds` of a bass line (60 Hz and 90 Hz), scaled by `db`, or of `other_hz` alone.
std::vector<StereoFrame> bass(double seconds, double db, double other_hz = 0) {
  std::vector<StereoFrame> out(static_cast<size_t>(seconds * kRate));
  // `db` is an amplitude ratio, hence the division by 20: -2 dB scales by about 0.794.
  double g = std::pow(10.0, db / 20);
  for (size_t j = 0; j < out.size(); ++j) {
    double t = static_cast<double>(j) / kRate, v;
    if (other_hz > 0) {
      v = 0.5 * std::sin(2 * std::numbers::pi * other_hz * t);
    } else {
      v = 0.4 * std::sin(2 * std::numbers::pi * 60 * t) + 0.3 * std::sin(2 * std::numbers::pi * 90 * t);
    }
    // The right channel is the left at 0.8, so the channels differ in level but not in shape.
    out[j] = {static_cast<float>(g * v), static_cast<float>(g * v * 0.8)};
  }
  return out;
}

TEST(InstrumentalGainDB, BoostsOnlyACloseAgreeingQuieterBassLine) {
  // A piece that does not qualify yields a gain of 0, not an error. 0.2 dB is too small a
  // difference to act on and 5 dB too large to trust, while 2 dB comes back as exactly the missing
  // amount.
  auto song = bass(2.0, 0);
  struct Case {
    const char* name;
    std::vector<StereoFrame> piece;
    double want;
  } cases[] = {
      {"2 dB quieter", bass(2.0, -2), 2.0},
      {"5 dB quieter: too far", bass(2.0, -5), 0},
      {"0.2 dB quieter: too close", bass(2.0, -0.2), 0},
      {"louder", bass(2.0, 1), 0},
      {"another bass line", bass(2.0, -2, 70), 0},
      {"below the energy floor", bass(2.0, -60), 0},
      {"silence", std::vector<StereoFrame>(2 * kRate), 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(instrumentalGainDB(song, c.piece, kRate), c.want, 1e-6) << c.name;

  // 35 ms + two 50 ms windows + 35 ms is the least that can give two measurements.
  auto short_song = bass(0.16, 0), short_piece = bass(0.16, -2);
  // 0.16 s falls short of the 0.17 s that those four parts add up to. The 0.25 s pair below leaves
  // 0.18 s between the margins.
  EXPECT_EQ(instrumentalGainDB(short_song, short_piece, kRate), 0);
  auto enough_song = bass(0.25, 0), enough_piece = bass(0.25, -2);
  EXPECT_NEAR(instrumentalGainDB(enough_song, enough_piece, kRate), 2.0, 1e-6);
}

TEST(ApplyInstrumentalGain, BoostsUnderTheCeilingAndKeepsTheEdges) {
  // At -12 dB the peak is at most 0.7 * 0.251, about 0.18, so 2 dB more stays far below the
  // ceiling.
  auto quiet = bass(1.0, -12), boosted = quiet;
  applyInstrumentalGain(boosted, kRate, 2.0);
  EXPECT_EQ(boosted.front(), quiet.front());
  EXPECT_EQ(boosted.back(), quiet.back());
  // These frames lie outside the 1102-frame ramps at both ends (the last one starts near 42998),
  // so they get the full gain of 10^(2/20).
  for (size_t j : {size_t{2000}, size_t{22050}, size_t{40000}}) {
    EXPECT_NEAR(boosted[j][0], quiet[j][0] * std::pow(10.0, 0.1), 1e-6) << j;
  }
  // The ramp lasts 25 ms, 1102 frames at 44100 Hz. Frame 100 has 100/1102 of the raise: 1 + 0.0907
  // * 0.2589, about 1.0235.
  EXPECT_NEAR(boosted[100][0], quiet[100][0] * (1 + 100.0 / 1102 * (std::pow(10.0, 0.1) - 1)),
              1e-6);  // taper

  // Peaks at 0.95 already pass -1 dBFS: the gain stays exactly 1.
  std::vector<StereoFrame> loud(kRate);
  for (size_t j = 0; j < loud.size(); ++j) {
    float v =
        static_cast<float>(0.95 * std::sin(2 * std::numbers::pi * 100 * static_cast<double>(j) / kRate));
    // The channels are opposite in sign and would cancel in a sum, so the peak must be taken per
    // channel.
    loud[j] = {v, -v};
  }
  auto kept = loud;
  applyInstrumentalGain(kept, kRate, 3.0);
  // -1 dBFS is about 0.891. Material already above it is not pulled down to the ceiling either, so
  // the frames must be identical.
  EXPECT_EQ(kept, loud);
}

TEST(InterpolatedPeak, FindsTheOvershootBetweenSamples) {
  // No right sample exceeds 1, yet a cubic through 0, 1, 1, 0 reaches (9 + 9) / 16 = 1.125 halfway
  // between the middle two.
  std::vector<StereoFrame> f{{0, 0}, {0, 1}, {0, 1}, {0, 0}};
  EXPECT_DOUBLE_EQ(interpolatedPeak(f, 1), 1.125);
}

// The whole matching on files: a song and a piece decoded as the render decodes them.
class MatchLevelsTest : public ::testing::Test {
 protected:
  // A WAV of the bass line from `from` to `to` song seconds, scaled by `db`.
  std::string wav(const std::string& name, double from, double to, double db, const std::string& tone = "") {
    std::string path = dir_.file(name);
    // Cutting from one 20 s signal keeps a piece in phase with the song, and resetting the
    // timestamps puts second `from` at frame 0. `to` must not pass 20.
    std::string source =
        tone.empty() ? "aevalsrc=0.4*sin(2*PI*60*t)+0.3*sin(2*PI*90*t)|0.3*sin(2*PI*60*t):s=44100:d=20"
                     : tone;
    testing::RunFFmpeg({"-f", "lavfi", "-i", source, "-af",
                        fmt::format("atrim={}:{},asetpts=N/SR/TB,volume={}dB", from, to, db), "-c:a",
                        "pcm_f32le", "-y", path});
    return path;
  }
  decodedPiece decode(const std::string& wav, std::vector<instrumentalWindow> windows) {
    auto d = decodeInstrumentalPiece(r_, ctx_, wav, kRate);
    EXPECT_TRUE(d) << d.error().message();
    return {d->path, d->samples, std::move(windows)};
  }
  static std::vector<float> pcm(const std::string& path) {
    // The decoded file is headerless interleaved float32, so a left sample sits at twice its frame
    // number.
    std::string bytes = testing::ReadFile(path);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }

  testing::TempDir dir_, tmp_;
  // Has to be declared after tmp_, since members are initialised in declaration order and this one
  // reads its path.
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  renderFFmpeg r_;
  Context ctx_ = Context::Background();
};

TEST_F(MatchLevelsTest, BoostsAQuieterPieceAndLeavesAnUncorrelatedOneAlone) {
  std::string song = wav("song.wav", 0, 20, 0);
  std::vector<InstrumentalPiece> pieces{
      {wav("quiet.wav", 2, 12, -2), 2, 12, 2, 12},
      {wav("other.wav", 12, 20, -2, "sine=f=70:r=44100:d=20"), 12, 20, 12, 20}};
  // Windows and word times are in song seconds, not piece seconds: 3 to 4 here is 1 to 2 s into
  // the first piece.
  std::vector<decodedPiece> decoded{decode(pieces[0].file, {{{3, 4}, 3.2, 3.8}}),
                                    decode(pieces[1].file, {{{14, 15}, 14.2, 14.8}})};
  std::vector<float> quiet_before = pcm(decoded[0].path), other_before = pcm(decoded[1].path);

  testing::LogCapture log;
  ASSERT_TRUE(matchInstrumentalLevels(r_, ctx_, song, kRate, pieces, decoded));
  EXPECT_THAT(log.text(),
              HasSubstr("[effects] Instrumental level match at 3.000s: +2.00 dB before peak control"));
  EXPECT_EQ(log.text().find("level match at 14"), std::string::npos) << log.text();

  std::vector<float> quiet_after = pcm(decoded[0].path);
  ASSERT_EQ(quiet_after.size(), quiet_before.size());
  // The piece starts at song second 2, so 3.5 s is frame 1.5 * 44100, doubled for the two
  // interleaved channels.
  size_t mid = 2 * static_cast<size_t>(1.5 * kRate);  // song 3.5 s, left channel
  EXPECT_NEAR(quiet_after[mid] / quiet_before[mid], std::pow(10.0, 0.1), 1e-4);
  // Half a second into the piece is song second 2.5, before the window that opens at 3, so the
  // sample must be bit-identical.
  EXPECT_EQ(quiet_after[2 * static_cast<size_t>(0.5 * kRate)],
            quiet_before[2 * static_cast<size_t>(0.5 * kRate)])
      << "outside the span";
  EXPECT_EQ(pcm(decoded[1].path), other_before);

  // The matching must clear its own temporary song decodes. The decoded pieces belong to the
  // caller and are removed below.
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("quelvox-instrumental-source-")) << e.path();
  }
  for (const decodedPiece& d : decoded) fs::remove(d.path);
}

TEST_F(MatchLevelsTest, AnUnreadableSongSkipsAndAMissingPieceFails) {
  std::vector<InstrumentalPiece> pieces{{"/p.wav", 0, 10, 0, 10}};
  std::vector<decodedPiece> missing{{dir_.file("gone.pcm"), 441000, {{{1, 2}, 1.25, 1.85}}}};
  testing::LogCapture log;
  // An unreadable song only costs the level match: it is logged and the call succeeds, although
  // the piece's PCM is missing as well.
  EXPECT_TRUE(matchInstrumentalLevels(r_, ctx_, dir_.Write("song.mp3", "not audio"), kRate, pieces, missing));
  EXPECT_THAT(log.text(), HasSubstr("[effects] Instrumental level analysis unavailable: exit status"));

  // With a readable song the missing PCM becomes a hard error, which names the window's start of 1
  // s, not the word's 1.25 s.
  auto st = matchInstrumentalLevels(r_, ctx_, wav("song.wav", 0, 5, 0), kRate, pieces, missing);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              StartsWith("match instrumental levels at 1.000s: open " + dir_.file("gone.pcm")));
}

}  // namespace
}  // namespace quelvox
