// The shared audio fixtures must be what they claim, or every test built on them measures noise.
#include <gtest/gtest.h>

#include <cmath>

#include "support/audio.h"
#include "support/temp_dir.h"

namespace quelvox::testing {
namespace {

TEST(TestAudioTest, MakesAndMeasuresTones) {
  TempDir dir;
  std::string sine = dir.file("sine.wav"), silence = dir.file("silence.wav"), noise = dir.file("noise.mp3");
  MakeSine(sine, 1.0, 1000, 48000, 2, 0.5);
  MakeSilence(silence, 0.5, 22050, 1);
  MakeNoise(noise, 1.0, 0.5);

  StreamInfo info = ProbeStream(sine);
  EXPECT_EQ(info.codec, "pcm_s16le");
  EXPECT_EQ(info.sample_rate, 48000);
  EXPECT_EQ(info.channels, 2);
  EXPECT_NEAR(info.duration, 1.0, 0.01);
  EXPECT_EQ(ProbeStream(noise).codec, "mp3");

  auto pcm = DecodePCM(sine, 48000, 2);
  // Samples of both channels are interleaved and counted singly, so one second gives 2 * 48000
  // values.
  EXPECT_EQ(pcm.size(), 2u * 48000);
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2) = 0.354, and 20 * log10(0.354) is the
  // -9.03 dB checked next.
  EXPECT_NEAR(RMS(pcm, 0.1, 0.9, 48000, 2), 0.5 / std::sqrt(2.0), 0.005);
  EXPECT_NEAR(DBFS(RMS(pcm, 0, 1, 48000, 2)), -9.03, 0.1);
  EXPECT_EQ(RMS(pcm, 2, 3, 48000, 2), 0) << "a range past the end is empty";

  auto quiet = DecodePCM(silence, 22050);
  // Half a second at 22050 Hz is 11025 samples; two either way are allowed.
  EXPECT_NEAR(quiet.size(), 0.5 * 22050, 2);
  EXPECT_EQ(RMS(quiet, 0, 1, 22050), 0);
  // Noise changes when it is encoded as MP3, so just a lower bound is checked.
  EXPECT_GT(RMS(DecodePCM(noise), 0.1, 0.9, 44100), 0.2);
}

TEST(TestAudioTest, MakesSpeech) {
  TempDir dir;
  std::string speech = dir.file("speech.mp3");
  MakeSpeech(speech, "hello there my friend", 44100, 2);
  StreamInfo info = ProbeStream(speech);
  EXPECT_EQ(info.sample_rate, 44100);
  EXPECT_EQ(info.channels, 2);
  // The length of synthesized speech is not known beforehand, so the test asks for a minimum and
  // then measures loudness over the length it probed.
  EXPECT_GT(info.duration, 0.8);
  EXPECT_GT(RMS(DecodePCM(speech), 0, info.duration, 44100), 0.01);
}

}  // namespace
}  // namespace quelvox::testing
