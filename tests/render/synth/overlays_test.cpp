#include "render/synth/overlays.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <vector>

#include "render/graph/graph.h"
#include "render/synth/synthesized_file.h"
#include "support/audio.h"
#include "support/temp_dir.h"
#include "support/words.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;

// Two beeps at fixed levels, the second ending at 1 s.
SynthesizedOverlays twoBeeps() {
  SynthesizedOverlays synth;
  for (int64_t start : {4410, 30870}) {
    placedSound s;
    s.start = start;
    s.length = 13230;
    s.level = 0.5;
    s.fade_in = s.fade_out = 441;
    s.fade_out_start = s.length - 441;
    synth.sounds.push_back(s);
  }
  return synth;
}

// The tone and scratch sounds, loaded to cover `tone_frames`.
std::shared_future<Result<OverlaySources>> loaded(int64_t tone_frames) {
  std::promise<Result<OverlaySources>> p;
  p.set_value(LoadOverlaySources(renderFFmpeg{}, Context::Background(), tone_frames, ""));
  return p.get_future().share();
}

// The writer of the overlay stream never outlives its reader: with no reader at all, or one that
// stops early, Finish returns at once and reports nothing; one that reads to the end gets the
// same samples as the file. The pipe and its directory are gone afterwards.
TEST(OverlayStreamTest, EndsWithItsReaderAndLeavesNothingBehind) {
  Context ctx = Context::Background();
  Result<std::string> file = testing::WriteSynthesizedOverlays(renderFFmpeg{}, ctx, twoBeeps(), "", "");
  ASSERT_TRUE(file) << file.error().message();
  std::string want = testing::ReadFile(*file);
  ::unlink(file->c_str());
  ASSERT_EQ(want.size(), static_cast<size_t>(30870 + 13230) * 8);

  for (size_t read_bytes : {size_t{0}, size_t{4096}, want.size()}) {
    SCOPED_TRACE(read_bytes);
    std::string path;
    {
      Result<std::unique_ptr<OverlayStream>> stream =
          OverlayStream::Start(renderFFmpeg{}, ctx, twoBeeps(), loaded(13230), "");
      ASSERT_TRUE(stream) << stream.error().message();
      path = (*stream)->path();
      if (read_bytes > 0) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string got(read_bytes, '\0');
        size_t have = 0;
        while (have < read_bytes) {
          ssize_t n = ::read(fd, got.data() + have, read_bytes - have);
          ASSERT_GT(n, 0);
          have += static_cast<size_t>(n);
        }
        EXPECT_EQ(got, want.substr(0, read_bytes));
        if (read_bytes == want.size()) {
          char more;
          EXPECT_EQ(::read(fd, &more, 1), 0) << "the stream ends with the last overlay";
        }
        ::close(fd);
      }
      EXPECT_TRUE((*stream)->Finish());
      EXPECT_TRUE((*stream)->Finish());
    }
    EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
  }
}

// Sources that do not cover the sounds end the stream at once, and Finish says why: the reader
// saw an empty stream.
TEST(OverlayStreamTest, AWriterThatFailsIsReported) {
  Result<std::unique_ptr<OverlayStream>> stream =
      OverlayStream::Start(renderFFmpeg{}, Context::Background(), twoBeeps(), loaded(100), "");
  ASSERT_TRUE(stream) << stream.error().message();
  int fd = ::open((*stream)->path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char byte;
  EXPECT_EQ(::read(fd, &byte, 1), 0);
  ::close(fd);
  Status finished = (*stream)->Finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "synthesise overlays: tone: too few samples");
}

// Reads `n` bytes from `fd`, failing after 10 s without data.
std::string readBytes(int fd, size_t n) {
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 10000) != 1) break;
    ssize_t r = ::read(fd, got.data() + have, n - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  got.resize(have);
  return got;
}

// Overlays whose repeat donors are chosen later: everything before the first donor is written while
// the donors are not known yet, and the whole stream is the one written with the donors known from
// the start. A writer stopped while it waits for them reports nothing.
TEST(OverlayStreamTest, WritesUpToTheDonorsBeforeTheyAreKnown) {
  testing::TempDir dir;
  std::string song = dir.file("song.wav");
  testing::MakeSine(song, 3.0, 440, 44100, 2, 0.5);
  std::vector<Word> words{testing::FlaggedWord(0.3, 0.5, "beep"), testing::FlaggedWord(0.9, 1.1, "lowpass"),
                          testing::FlaggedWord(2.0, 2.3, "repeat")};
  Context ctx = Context::Background();
  SynthesizedOverlays known = SynthesizedOverlaysOf(PlanRender(words, {}, {}, {}));
  Result<std::string> file = testing::WriteSynthesizedOverlays(renderFFmpeg{}, ctx, known, "", song);
  ASSERT_TRUE(file) << file.error().message();
  std::string want = testing::ReadFile(*file);
  ::unlink(file->c_str());

  SynthesizedOverlays later = SynthesizedOverlaysOf(PlanRender(words, {}, {}, {}, false));
  ASSERT_GT(later.donors_from, 0);
  int64_t tone = known.sounds.at(0).length;
  {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto donors = [&](const Context& c) -> std::optional<std::vector<placedCut>> {
      while (released.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (c.Done()) return std::nullopt;
      }
      return DonorCuts(words, {}, {});
    };
    Result<std::unique_ptr<OverlayStream>> stream =
        OverlayStream::Start(renderFFmpeg{}, ctx, later, loaded(tone), song, {}, donors);
    ASSERT_TRUE(stream) << stream.error().message();
    int fd = ::open((*stream)->path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Up to the lowpass word's cut, the first cut, before the donors are known.
    size_t before = static_cast<size_t>(later.cuts.at(0).start) * 8;
    EXPECT_EQ(readBytes(fd, before), want.substr(0, before));
    release.set_value();
    EXPECT_EQ(readBytes(fd, want.size() - before), want.substr(before));
    ::close(fd);
    EXPECT_TRUE((*stream)->Finish());
  }
  {
    auto never = [](const Context& c) -> std::optional<std::vector<placedCut>> {
      while (c.SleepFor(std::chrono::milliseconds(5))) {
      }
      return std::nullopt;
    };
    Result<std::unique_ptr<OverlayStream>> stream =
        OverlayStream::Start(renderFFmpeg{}, ctx, later, loaded(tone), song, {}, never);
    ASSERT_TRUE(stream) << stream.error().message();
    int fd = ::open((*stream)->path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readBytes(fd, 8192).size(), 8192u);  // the writer reached its wait
    EXPECT_TRUE((*stream)->Finish());
    ::close(fd);
  }
}

// Donors that come later may not come at all (no beat, no passage to take): the decode for them,
// already started, then cuts only the other words' sounds, or is not needed, and the stream is the
// one written without repeat donors.
TEST(OverlayStreamTest, LaterDonorsThatAreNotFound) {
  testing::TempDir dir;
  std::string song = dir.file("song.wav");
  testing::MakeSine(song, 2.0, 440, 44100, 2, 0.5);
  struct Case {
    std::string name;
    std::vector<Word> words;
  } cases[] = {
      {"beside a beep", {testing::FlaggedWord(0.3, 0.5, "beep"), testing::FlaggedWord(1.0, 1.2, "repeat")}},
      {"beside a lowpass cut",
       {testing::FlaggedWord(0.3, 0.5, "lowpass"), testing::FlaggedWord(1.0, 1.2, "repeat")}},
  };
  Context ctx = Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SynthesizedOverlays later = SynthesizedOverlaysOf(PlanRender(c.words, {}, {}, {}, false));
    ASSERT_GE(later.donors_from, 0);
    SynthesizedOverlays without = later;
    without.donors_from = -1;
    Result<std::string> file = testing::WriteSynthesizedOverlays(renderFFmpeg{}, ctx, without, "", song);
    ASSERT_TRUE(file) << file.error().message();
    std::string want = testing::ReadFile(*file);
    ::unlink(file->c_str());
    ASSERT_FALSE(want.empty());

    auto none = [](const Context&) -> std::optional<std::vector<placedCut>> {
      return std::vector<placedCut>{};
    };
    int64_t tone = later.sounds.empty() ? 0 : later.sounds.at(0).length;
    Result<std::unique_ptr<OverlayStream>> stream =
        OverlayStream::Start(renderFFmpeg{}, ctx, later, loaded(tone), song, {}, none);
    ASSERT_TRUE(stream) << stream.error().message();
    int fd = ::open((*stream)->path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readBytes(fd, want.size() + 8), want);
    ::close(fd);
    EXPECT_TRUE((*stream)->Finish());
  }
}

// The silencing of thousands of flagged words outgrows one command-line argument (128 KiB on
// Linux): the decode for the repeat donors takes its graph from a script file, which it removes.
TEST(OverlayStreamTest, DonorsOfASongWithThousandsOfSilencedWords) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "tmp");
  testing::ScopedEnv tmpdir("TMPDIR", (dir.path() / "tmp").string());
  std::string song = dir.file("song.wav");
  testing::MakeSine(song, 1.0, 440, 44100, 2, 0.5);
  // A repeat word, and 6000 muted words after the song's end: their silencing, a search tree over
  // the windows, is longer than one argument may be and silences nothing in the song.
  std::vector<Word> words{testing::FlaggedWord(0.6, 0.7, "repeat")};
  for (int i = 0; i < 6000; ++i) words.push_back(testing::FlaggedWord(2.0 + i * 0.5, 2.1 + i * 0.5, "mute"));
  SynthesizedOverlays synth = SynthesizedOverlaysOf(PlanRender(words, {}, RepeatPlan{}, {}));
  ASSERT_GT(synth.silence.size(), 131072u);
  ASSERT_EQ(synth.cuts.size(), 1u);
  const placedCut donor = synth.cuts[0];
  Result<std::string> file =
      testing::WriteSynthesizedOverlays(renderFFmpeg{}, Context::Background(), synth, "", song);
  ASSERT_TRUE(file) << file.error().message();
  std::string pcm = testing::ReadFile(*file);
  ::unlink(file->c_str());
  ASSERT_EQ(pcm.size(), static_cast<size_t>(donor.start + donor.length) * 8);
  std::vector<float> played(static_cast<size_t>(donor.length) * 2);
  std::memcpy(played.data(), pcm.data() + donor.start * 8, played.size() * sizeof(float));
  float peak = 0;
  for (float v : played) peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 0.4f) << "the donor plays the song";
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

}  // namespace
}  // namespace quelvox
