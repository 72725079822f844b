#include "render/synth/tone.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "support/audio.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

// The program's tone replaces an ffmpeg run in the render, so it must be ffmpeg's own, sample for
// sample: long enough for the phase to wrap many times, and at the other rates the source allows.
TEST(SineSamplesTest, EqualsFFmpegsSineSource) {
  testing::TempDir dir;
  struct Case {
    double frequency;
    int rate;
    int64_t frames;
  } cases[] = {{800, 44100, 1323001}, {800, 44100, 26507}, {1000, 22050, 5000}, {440, 48000, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} Hz at {}, {} frames", c.frequency, c.rate, c.frames));
    std::string raw = dir.file("sine.raw");
    testing::RunFFmpeg(
        {"-f", "lavfi", "-i",
         fmt::format("sine=f={}:r={}:d={:.6f}", c.frequency, c.rate, static_cast<double>(c.frames) / c.rate),
         "-f", "s16le", "-y", raw});
    std::string bytes = testing::ReadFile(raw);
    std::vector<int16_t> want(bytes.size() / 2);
    std::memcpy(want.data(), bytes.data(), want.size() * 2);
    ASSERT_EQ(static_cast<int64_t>(want.size()), c.frames);
    std::vector<int16_t> got = SineSamples(c.frequency, c.rate, c.frames);
    ASSERT_EQ(got.size(), want.size());
    size_t first_difference = 0;
    while (first_difference < got.size() && got[first_difference] == want[first_difference])
      ++first_difference;
    EXPECT_EQ(first_difference, got.size());
  }
  EXPECT_TRUE(SineSamples(800, 44100, 0).empty());
}

}  // namespace
}  // namespace quelvox
