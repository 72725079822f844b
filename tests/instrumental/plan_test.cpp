/*
 * Checks the decoding of instrumental pieces to raw stereo PCM and the plan that assigns words to
 * them. The decode tests cover the format, the frame count and clean-up after a failure. The plan
 * test offers a list of words to four overlapping pieces and follows each word either into a
 * piece's windows or back into the list with a plain effect. Decoded files are handed to the
 * caller, so the tests delete them.
 */
#include "instrumental/plan.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "support/audio.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/words.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kRate = 44100;

std::vector<float> readPCM(const std::string& path) {
  std::string bytes = testing::ReadFile(path);
  // Four bytes make one float, and an incomplete one at the end is dropped.
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Decoded pieces go to a TMPDIR of the test's own, so that leftovers can be counted.
class InstrumentalPieceTest : public ::testing::Test {
 protected:
  // Counts the files with the program's prefix in the private TMPDIR; each comparison adds 0 or 1.
  int leftovers() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      n += e.path().filename().string().starts_with("quelvox-");
    return n;
  }
  testing::TempDir dir_, tmp_;
  // Depends on tmp_ being built first, so the declaration order matters.
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  renderFFmpeg r_;
  Context ctx_ = Context::Background();
};

TEST_F(InstrumentalPieceTest, DecodesStereoAndWidensMonoAtTheRenderRate) {
  std::string stereo = dir_.file("stereo.wav"),
              mono = dir_.file("mono.dat");  // read as WAV whatever the name
  testing::MakeSine(stereo, 1.0, 440, 48000, 2, 0.5);
  testing::RunFFmpeg({"-f", "lavfi", "-i", "sine=f=300:d=0.5:r=22050", "-f", "wav", "-y", mono});

  auto a = decodeInstrumentalPiece(r_, ctx_, stereo, kRate);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_THAT(a->path, HasSubstr("/quelvox-instrumental-"));
  // The source is at 48000 Hz, so the count shows that resampling took place; the tolerance of 64
  // frames allows for the resampler's edges.
  EXPECT_NEAR(a->samples, kRate, 64);
  // `samples` counts stereo frames, not single values: two 4-byte floats make 8 bytes.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(a->path)), a->samples * 8);

  auto m = decodeInstrumentalPiece(r_, ctx_, mono, kRate);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_NEAR(m->samples, kRate / 2, 64);
  std::vector<float> pcm = readPCM(m->path);
  float peak = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    ASSERT_EQ(pcm[i], pcm[i + 1]) << "frame " << i / 2;
    peak = std::max(peak, std::abs(pcm[i]));
  }
  // FFmpeg's sine source peaks at 1/8. Splitting the channel in half would give about 0.06 and
  // fail here.
  EXPECT_GT(peak, 0.1);  // the one channel, not half of it on each side
  fs::remove(a->path);
  fs::remove(m->path);
}

TEST_F(InstrumentalPieceTest, DecodingFailuresLeaveNoFile) {
  std::string text = dir_.Write("notes.wav", "not audio at all");
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {dir_.file("missing.wav"), "stat " + dir_.file("missing.wav") + ": no such file or directory"},
      {dir_.path().string(), "expected a regular WAV file"},
      {text, "read WAV layout: exit status "},
  };
  // The three cases stop at different steps: looking up the path, requiring a regular file, and
  // reading the WAV layout.
  for (const Case& c : cases) {
    auto d = decodeInstrumentalPiece(r_, ctx_, c.file, kRate);
    ASSERT_FALSE(d) << c.file;
    EXPECT_THAT(d.error().message(), StartsWith(c.error));
  }
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(InstrumentalPieceTest, PlanGivesEachWordTheFirstPieceThatHoldsIt) {
  std::string ten = dir_.file("ten.wav"), two = dir_.file("two.wav");
  testing::MakeSine(ten, 10.0, 220, kRate, 2, 0.3);
  testing::MakeSine(two, 2.0, 220, kRate, 2, 0.3);
  std::vector<InstrumentalPiece> pieces{
      {dir_.file("missing.wav"), 0, 10, 0, 10},  // never decodes: warned once, then skipped
      {two, 5, 15, 5.5, 14.5},                   // holds only 5 s to 7 s of song time
      {ten, 5, 15, 5.5, 14.5},
      {ten, 30, 40, 30, 40},  // offered no word: never decoded
  };
  std::vector<Word> words{
      testing::InstrumentalWord(1.0, 1.5),          // only in the missing piece's core: falls back
      testing::InstrumentalWord(2.0, 2.5, "beep"),  // another effect: kept as it is
      testing::InstrumentalWord(5.6, 6.0),          // piece 1; window clamped to its core start
      testing::InstrumentalWord(8.0, 8.5),          // too long for piece 1 (warned), taken by piece 2
      testing::InstrumentalWord(14.2, 14.5),        // piece 2, exactly at the core's end
      testing::InstrumentalWord(12.0, 12.0),        // no length: never accepted
      testing::InstrumentalWord(20.0, 21.0),        // outside every core
  };
  testing::LogCapture log;
  InstrumentalPlan plan = planInstrumental(r_, ctx_, words, pieces, kRate);

  // The words at 1.0, 12.0 and 20.0 fall back. The beep never asked for a piece and is not
  // counted.
  EXPECT_EQ(plan.fallbacks, 3);
  // Words taken by a piece leave this list. The others keep their order, and the fallen-back ones
  // now carry "mute".
  ASSERT_EQ(plan.words.size(), 4u);
  EXPECT_EQ(plan.words[0].action, "mute");
  EXPECT_EQ(plan.words[1].action, "beep");
  EXPECT_EQ(plan.words[2].start, 12.0);
  EXPECT_EQ(plan.words[2].action, "mute");
  EXPECT_EQ(plan.words[3].start, 20.0);

  ASSERT_EQ(plan.decoded.size(), 4u);
  // A count of -1 marks a piece that was tried and failed, which keeps it from being tried again
  // for later words. The untouched fourth piece below has 0.
  EXPECT_EQ(plan.decoded[0].samples, -1);
  EXPECT_TRUE(plan.decoded[0].path.empty());
  ASSERT_EQ(plan.decoded[1].windows.size(), 1u);
  // The window reaches 0.25 s before the word and 0.15 s after it, within the core: 5.35 is raised
  // to 5.5, and 6.0 becomes 6.15.
  EXPECT_EQ(plan.decoded[1].windows[0].window, (Window{5.5, 6.15}));
  EXPECT_EQ(plan.decoded[1].windows[0].word_start, 5.6);
  ASSERT_EQ(plan.decoded[2].windows.size(), 2u);
  EXPECT_EQ(plan.decoded[2].windows[0].window, (Window{7.75, 8.65}));
  // 14.5 + 0.15 would pass the core's end, so the window is cut at 14.5.
  EXPECT_EQ(plan.decoded[2].windows[1].window, (Window{13.95, 14.5}));
  EXPECT_TRUE(plan.decoded[3].path.empty());
  EXPECT_EQ(plan.decoded[3].samples, 0);

  EXPECT_THAT(log.text(),
              HasSubstr("warning: instrumental piece \"" + dir_.file("missing.wav") + "\": stat "));
  // First and last match being the same means one warning, though three words fall within that
  // piece's core.
  EXPECT_EQ(log.text().find("missing.wav\": stat"), log.text().rfind("missing.wav\": stat")) << log.text();
  // The window's end, 8.65 s, is frame 381465 and the piece starts at frame 220500, so 160965
  // frames are needed where 2 s give about 88200.
  EXPECT_THAT(log.text(), HasSubstr(fmt::format("warning: instrumental piece \"{}\" is too short: need {} "
                                                "samples, decoded {}",
                                                two, 381465 - 220500, plan.decoded[1].samples)));
  for (const decodedPiece& d : plan.decoded) {
    if (!d.path.empty()) fs::remove(d.path);
  }
  // Once the listed files are deleted nothing may remain, so a failed decode must have left no
  // file behind.
  EXPECT_EQ(leftovers(), 0);
}

}  // namespace
}  // namespace quelvox
