#include "media/preprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>

#include "media/fake_tool.h"
#include "media/tools.h"
#include "support/audio.h"
#include "support/temp_dir.h"
#include "support/tmpfs.h"

namespace quelvox {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

// Lists bare names, not recursively and in no fixed order, so callers compare with an empty list
// or a single name. Throws if `dir` does not exist.
std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

unsigned ModeOf(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Gives each test its own temporary directory, so that what a run leaves behind can be seen.
class PrepareTranscriptionFileTest : public ::testing::Test {
 protected:
  TempDir inputs_;
  TempDir tmp_;
  // Must stay below tmp_: its initializer reads that path, and members are destroyed in reverse
  // order, so the override ends before the directory does.
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(PrepareTranscriptionFileTest, WithoutPreprocessingUsesTheInputItself) {
  std::string input = inputs_.Write("song.mp3", "bytes");
  // The content is not audio, so success shows that the input is not decoded when the third
  // argument is false. The fourth, which selects FLAC, then has no effect on the path.
  auto prep = PrepareTranscriptionFile(Context::Background(), input, false, true);
  ASSERT_TRUE(prep);
  EXPECT_EQ(prep->path, input);
  // Here cleanup must succeed without deleting anything, because the path is the user's own file.
  EXPECT_TRUE(prep->cleanup());
  EXPECT_TRUE(std::filesystem::exists(input));
  EXPECT_THAT(FilesIn(tmp_.path()), IsEmpty());
}

TEST_F(PrepareTranscriptionFileTest, MakesASmallMonoUploadOfTheFirstAudioStream) {
  // Two audio streams: a loud tone first, silence second.
  std::string input = inputs_.file("My.Song.mka");
  testing::RunFFmpeg({"-f", "lavfi", "-i", "sine=f=440:d=1.5:sample_rate=44100", "-f", "lavfi", "-i",
                      "anullsrc=r=48000:cl=stereo", "-map", "0:a", "-map", "1:a", "-ac:0", "2", "-t", "1.5",
                      "-y", input});
  struct Case {
    bool flac;
    std::string extension, codec;
  } cases[] = {{true, "flac", "flac"}, {false, "ogg", "opus"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    auto prep = PrepareTranscriptionFile(Context::Background(), input, true, c.flac);
    ASSERT_TRUE(prep) << prep.error().message();
    std::filesystem::path out = prep->path;
    // A copy of the user's audio: in a folder of its own that only the user can enter.
    EXPECT_EQ(out.parent_path().parent_path(), tmp_.path());
    EXPECT_TRUE(std::regex_match(out.parent_path().filename().string(),
                                 std::regex("quelvox-upload-" + std::to_string(getpid()) + "-\\w{6}")))
        << out;
    EXPECT_EQ(ModeOf(out.parent_path()), 0700);
    EXPECT_EQ(ModeOf(out), 0600);
    EXPECT_TRUE(std::regex_match(out.filename().string(),
                                 std::regex("My\\.Song_fasttranscribe_\\d{16,}\\." + c.extension)))
        << out;

    auto info = testing::ProbeStream(prep->path);
    EXPECT_EQ(info.codec, c.codec);
    EXPECT_EQ(info.channels, 1);
    if (c.flac) {
      EXPECT_EQ(info.sample_rate, 16000);  // Opus always reports its 48 kHz decoder rate
    }
    EXPECT_NEAR(info.duration, 1.5, 0.05);
    EXPECT_GT(testing::RMS(testing::DecodePCM(prep->path, 16000), 0.2, 1.3, 16000), 0.05)
        << "the tone, not the silent second stream";

    ASSERT_TRUE(prep->cleanup());
    EXPECT_FALSE(std::filesystem::exists(out));
    auto again = prep->cleanup();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "remove " + out.string() + ": no such file or directory");
  }
  EXPECT_THAT(FilesIn(tmp_.path()), IsEmpty());
}

// A hash of the intermediate names the audio (the backend's file_hash), so one input must give
// the same bytes every time; Ogg's stream serial number is random unless the muxer is bit-exact.
TEST_F(PrepareTranscriptionFileTest, TwoPreparationsOfOneInputAreByteIdentical) {
  std::string input = inputs_.file("song.mp3");
  testing::MakeSine(input, 2.0);
  for (bool flac : {false, true}) {
    SCOPED_TRACE(flac ? "flac" : "opus");
    std::string bytes[2];
    for (std::string& made : bytes) {
      auto prep = PrepareTranscriptionFile(Context::Background(), input, true, flac);
      ASSERT_TRUE(prep) << prep.error().message();
      made = testing::ReadFile(prep->path);
      ASSERT_TRUE(prep->cleanup());
    }
    ASSERT_FALSE(bytes[0].empty());
    EXPECT_TRUE(bytes[0] == bytes[1]) << "the two preparations differ";
  }
}

// However long the song's name, the upload's stays short: a name of 255 bytes still prepares.
TEST_F(PrepareTranscriptionFileTest, LongSongNamesGiveShortUploadNames) {
  std::string cjk;
  for (int i = 0; i < 83; ++i) cjk += "\u66f2";  // 3 bytes each
  struct Case {
    std::string stem, kept;
  } cases[] = {
      {std::string(251, 'a'), std::string(64, 'a')},
      {cjk + "ab", cjk.substr(0, 63)},  // 21 whole characters, none cut in half
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem.size());
    std::string input = inputs_.file(c.stem + ".wav");
    ASSERT_EQ(std::filesystem::path(input).filename().string().size(), c.stem.size() + 4);
    testing::MakeSine(input, 0.5);
    auto prep = PrepareTranscriptionFile(Context::Background(), input, true, false);
    ASSERT_TRUE(prep) << prep.error().message();
    std::string name = std::filesystem::path(prep->path).filename().string();
    EXPECT_THAT(name, StartsWith(c.kept + "_fasttranscribe_"));
    EXPECT_LE(name.size(), 110u);
    ASSERT_TRUE(prep->cleanup());
  }
  EXPECT_THAT(FilesIn(tmp_.path()), IsEmpty());
}

TEST_F(PrepareTranscriptionFileTest, BadInputFailsWithFFmpegsMessageAndLeavesNothing) {
  std::string image = inputs_.file("cover.png");
  testing::RunFFmpeg({"-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1", "-y", image});
  struct Case {
    std::string path, ffmpeg_says;
  } cases[] = {
      {inputs_.file("missing.mp3"), "No such file or directory"},
      {inputs_.Write("notes.txt", "not audio at all\n"), "Invalid data found when processing input"},
      {inputs_.path().string(), "Is a directory"},
      {image, "matches no streams"},
  };
  // The four inputs fail at different points: the first three cannot be opened as media at all,
  // while the image opens but has no audio stream to map. The same prefix must precede ffmpeg's
  // own words in each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto prep = PrepareTranscriptionFile(Context::Background(), c.path, true, false);
    ASSERT_FALSE(prep);
    EXPECT_THAT(prep.error().message(),
                StartsWith("error preprocessing audio for transcription: exit status 1\nFFmpeg output: "));
    EXPECT_THAT(prep.error().message(), HasSubstr(c.ffmpeg_says));
    EXPECT_THAT(FilesIn(tmp_.path()), IsEmpty());
  }
}

TEST_F(PrepareTranscriptionFileTest, FailedOrCancelledRunLeavesNoPartialFile) {
  std::string input = inputs_.Write("song.mp3", "bytes");
  // Stand-ins for an ffmpeg that dies, or is stopped, after it began writing its output.
  std::string write_output = "for out; do :; done; echo partial > \"$out\"; ";
  // A `for` without a list walks the script's arguments, so `out` ends up holding the last one,
  // which is the output path. Both scripts write there before they fail or hang, so there is a
  // partial file to remove.
  std::string failing =
      testing::WriteScript(inputs_, "failing-ffmpeg", write_output + "echo boom >&2; exit 1");
  std::string slow = testing::WriteScript(inputs_, "slow-ffmpeg", write_output + "exec sleep 30");

  {
    ScopedEnv ffmpeg("FFMPEG_PATH", failing);
    auto prep = PrepareTranscriptionFile(Context::Background(), input, true, true);
    ASSERT_FALSE(prep);
    EXPECT_EQ(prep.error().message(),
              "error preprocessing audio for transcription: exit status 1\nFFmpeg output: boom");
    EXPECT_THAT(FilesIn(tmp_.path()), IsEmpty());
  }
  {
    ScopedEnv ffmpeg("FFMPEG_PATH", slow);
    // The script sleeps for 30 s, so the timeout is what ends the run; 300 ms leaves it time to
    // write its partial output first.
    auto ctx = Context::Background().WithTimeout(std::chrono::milliseconds(300));
    auto prep = PrepareTranscriptionFile(ctx, input, true, false);
    ASSERT_FALSE(prep);
    // The typed cause has to survive in the returned error, so that callers can tell a stop from a
    // failed conversion.
    EXPECT_NE(prep.error().find<Cancelled>(), nullptr) << prep.error().message();
    EXPECT_THAT(FilesIn(tmp_.path()), IsEmpty());
  }
}

TEST_F(PrepareTranscriptionFileTest, IntermediateCutShortIsAnErrorAndRemoved) {
  std::string input = inputs_.file("song.mp3");
  testing::MakeSine(input, 6.0);
  std::string real;
  {
    ScopedEnv no_override("FFMPEG_PATH", std::nullopt);
    real = *resolveToolPath("ffmpeg");
  }
  // Runs the real ffmpeg with the same arguments and passes on its failure. After a success the
  // case's own tail does the damage and the script exits with 0, so the exit status alone cannot
  // reveal the loss.
  std::string run_real = "for out; do :; done; '" + real + "' \"$@\" || exit $?; ";
  struct Case {
    std::string name;
    std::string ffmpeg;      // a stand-in's script, or "" for the real ffmpeg
    std::string tmpfs_size;  // a temporary directory this small, or ""
    std::string says;
  } cases[] = {
      {"ffmpeg exits with 0 after a failed write",
       run_real + "echo \"[ogg @ 0x1] Error writing trailer of $out: No space left on device\" >&2", "",
       "No space left on device"},
      {"the file is cut short without a word", run_real + "truncate -s 3000 \"$out\"", "", "is incomplete: "},
      {"a 12 KiB temporary directory", "", "12k", "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optionals let a case set up only what it needs. They end with the iteration in reverse
    // order: TMPDIR is given back before the small file system goes.
    std::optional<ScopedEnv> ffmpeg;
    if (!c.ffmpeg.empty()) ffmpeg.emplace("FFMPEG_PATH", testing::WriteScript(inputs_, "ffmpeg", c.ffmpeg));
    std::filesystem::path dir = tmp_.path();
    std::optional<testing::SmallTmpfs> small;
    std::optional<ScopedEnv> small_tmpdir;
    if (!c.tmpfs_size.empty()) {
      dir = tmp_.path() / "small";
      std::filesystem::create_directory(dir);
      small.emplace(dir.string(), c.tmpfs_size);
      if (!small->mounted()) {
        std::cout << "[  SKIPPED ] " << c.name << ": " << small->why() << "\n";
        // Skips this case alone where the tmpfs cannot be mounted; GTEST_SKIP would leave the
        // whole test.
        continue;
      }
      small_tmpdir.emplace("TMPDIR", dir.string());
    }
    auto prep = PrepareTranscriptionFile(Context::Background(), input, true, false);
    ASSERT_FALSE(prep) << "a cut-off intermediate was handed out";
    EXPECT_THAT(prep.error().message(), StartsWith("error preprocessing audio for transcription: "));
    EXPECT_THAT(prep.error().message(), HasSubstr(c.says));
    // Looks while the tmpfs is still mounted, since its contents can no longer be seen once it is
    // gone.
    EXPECT_THAT(FilesIn(dir), IsEmpty());
  }
  // The mount point that the last case creates may remain, but nothing else.
  EXPECT_THAT(FilesIn(tmp_.path()), ::testing::AnyOf(IsEmpty(), ::testing::ElementsAre("small")));
}

TEST(ProbeSampleRateTest, ReadsTheFirstAudioStreamAndFailsWithoutOne) {
  TempDir dir;
  std::string song = dir.file("call.mka"), image = dir.file("cover.png");
  // A video stream first: the rate is the first audio stream's, not the first stream's.
  testing::RunFFmpeg({"-f", "lavfi", "-i", "color=c=red:s=8x8:d=0.5", "-f", "lavfi", "-i",
                      "sine=d=0.5:sample_rate=8000", "-c:v", "ffv1", "-y", song});
  testing::RunFFmpeg({"-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1", "-y", image});
  auto rate = ProbeSampleRate(Context::Background(), song);
  ASSERT_TRUE(rate) << rate.error().message();
  EXPECT_EQ(*rate, 8000);

  auto none = ProbeSampleRate(Context::Background(), image);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ffprobe did not report a sample rate for " + image);
  auto missing = ProbeSampleRate(Context::Background(), dir.file("missing.wav"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              StartsWith("error probing sample rate: exit status 1\nffprobe output: "));
}

}  // namespace
}  // namespace quelvox
