#include "render/overlays.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <vector>

#include "support/temp_dir.h"  // ReadFile

namespace quelvox {
namespace {

namespace fs = std::filesystem;

// Two beeps at fixed levels, the second ending at 1 s.
LaneInputs twoBeeps() {
  LaneInputs lanes{1};
  lanes.synth_input = 1;
  for (int64_t start : {4410, 30870}) {
    placedSound s;
    s.start = start;
    s.length = 13230;
    s.level = 0.5;
    s.fade_in = s.fade_out = 441;
    s.fade_out_start = s.length - 441;
    lanes.sounds.push_back(s);
  }
  return lanes;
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
  Result<std::string> file = WriteSynthesizedOverlays(renderFFmpeg{}, ctx, twoBeeps(), "", "");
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
  EXPECT_EQ(finished.error().message(), "synthesise overlays: tone: too few samples decoded");
}

}  // namespace
}  // namespace quelvox
