/*
 * Checks how command line inputs become the list of audio files to process. The small predicates
 * for extension, file type and size are tested first, then expandInputs, which applies such checks
 * to names, patterns and folders and returns sorted paths without repeats. Its second argument
 * turns on the walk into subfolders. Each test works in its own temporary directory, and those
 * that use relative names change into it first.
 */
#include "run/inputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScopedCwd;
using testing::TempDir;

// A file of `size` bytes that takes no space on disk.
std::string sparseFile(const TempDir& dir, const std::string& name, off_t size) {
  // Extending an empty file with truncate leaves a hole, which reports the full size. The check
  // below is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  std::string path = dir.Write(name, "");
  EXPECT_EQ(::truncate(path.c_str(), size), 0);
  return path;
}

TEST(InputFilesTest, AudioExtensions) {
  struct Case {
    std::string path;
    bool audio;
  };
  // Only the name is judged, in either letter case, and none of these files exists. The last
  // extension of the last path component counts: "archive.mp3.zip" is a zip, "folder.mp3/file" has
  // no extension, and "mp3" has no dot.
  for (const Case& c : std::vector<Case>{{"a.MP3", true},
                                         {"/x/b.Opus", true},
                                         {"c.wav", true},
                                         {"d.flac", true},
                                         {"e.ogg", true},
                                         {"f.m4a", true},
                                         {"g.aac", true},
                                         {"h.WMA", true},
                                         {"notes.txt", false},
                                         {"archive.mp3.zip", false},
                                         {"noextension", false},
                                         {"folder.mp3/file", false},
                                         {"mp3", false}}) {
    EXPECT_EQ(isAudioFile(c.path), c.audio) << c.path;
  }
}

TEST(InputFilesTest, PlainFileIsAnExistingRegularFileWhateverItsName) {
  TempDir dir;
  std::string song = dir.Write("song.mp3", "x");
  std::string take = dir.Write("Song [Remastered 2011] *?.mp3", "x");
  // The pipe has an audio name, so only its file type can be the reason for turning it down.
  std::string fifo = dir.file("pipe.mp3");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(isPlainFile(song));
  EXPECT_TRUE(isPlainFile(take));
  EXPECT_FALSE(isPlainFile(dir.file("take[*].mp3")));  // names nothing: a pattern
  EXPECT_FALSE(isPlainFile(dir.path().string()));
  EXPECT_FALSE(isPlainFile(dir.file("missing.mp3")));
  EXPECT_FALSE(isPlainFile(fifo));
}

TEST(InputFilesTest, SizeLimitIsInclusiveAndWarnsAboutLargerFiles) {
  TempDir dir;
  // 15728640 is 15 * 1024 * 1024; the second file is one byte beyond it.
  std::string at_limit = sparseFile(dir, "at.mp3", 15728640);
  std::string over = sparseFile(dir, "over.mp3", 15728641);

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(withinSizeLimit(at_limit));
  // A file whose size cannot be read passes without a warning, so this check alone doesn't show
  // that a file exists.
  EXPECT_TRUE(withinSizeLimit(dir.file("missing.mp3")));
  EXPECT_FALSE(withinSizeLimit(over));
  // Compares everything captured, which also proves that the two accepted paths printed nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: skipping " + over + " (15728641 bytes, exceeds 15728640 byte limit)\n");
}

TEST(ExpandInputsTest, KeepsNewAudioFilesSortedByBytes) {
  TempDir dir;
  std::string quoted = dir.Write("it's \"live\" é.mp3", "x");
  std::string upper = dir.Write("Zed.wav", "x");
  std::string spaced = dir.Write("my song.mp3", "x");
  dir.Write("notes.txt", "x");
  ScopedCwd cwd(dir.path());

  // The first two arguments name the same file, once relative and once absolute, and must give one
  // entry. The missing file and the text file drop out.
  auto files = expandInputs({"my song.mp3", spaced, "./Zed.wav", "missing.mp3", "notes.txt", quoted}, false);
  // Byte order puts capitals first: 'Z' is 90, 'i' 105 and 'm' 109, so "Zed.wav" leads whatever
  // the order of the arguments.
  EXPECT_THAT(files, ElementsAre(upper, quoted, spaced));
}

// A FIFO named on the command line is refused: reading it would block the run. One that a pattern
// matches is skipped, as a folder's are.
TEST(ExpandInputsTest, FifosAreRefusedWhenNamedAndSkippedWhenMatched) {
  TempDir dir;
  std::string song = dir.Write("song.mp3", "x");
  std::string fifo = dir.file("pipe.mp3");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Folders, missing names and patterns pass here, even though this pattern would match the pipe;
  // only an existing name is judged by its type.
  EXPECT_TRUE(refuseNonRegularFiles({song, dir.path().string(), dir.file("missing.mp3"), dir.file("*.mp3")}));
  auto refused = refuseNonRegularFiles({song, fifo});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "input " + fifo + ": not a regular file");
  EXPECT_FALSE(refuseNonRegularFiles({"/dev/null"}));
  EXPECT_THAT(expandInputs({dir.file("*.mp3")}, false), ElementsAre(song));
}

TEST(ExpandInputsTest, ExistingNameWithGlobCharactersIsThatFile) {
  TempDir dir;
  std::string take = dir.Write("take[1].mp3", "x");
  // Read as a pattern, "take[1].mp3" would match this file and not the one named, so a wrong
  // reading shows in the result.
  dir.Write("take1.mp3", "x");
  EXPECT_THAT(expandInputs({take}, false), ElementsAre(take));
}

TEST(ExpandInputsTest, ExpandsMissingPatternsAndIgnoresMalformedOnes) {
  TempDir dir;
  std::string a = dir.Write("a.mp3", "x");
  std::string b = dir.Write("b.flac", "x");
  dir.Write("c.txt", "x");
  dir.Write("sub/d.mp3", "x");
  ScopedCwd cwd(dir.path());

  // "*" also matches the text file and the folder "sub"; neither adds anything, so a matched
  // folder is not opened. "a.mp3" fits both patterns but is listed once.
  EXPECT_THAT(expandInputs({"*", "?.mp3"}, false), ElementsAre(a, b));
  // The unclosed bracket yields nothing, just like a pattern without matches.
  EXPECT_THAT(expandInputs({"[abc", "nothing*.mp3"}, false), IsEmpty());
}

TEST(ExpandInputsTest, RecursiveWalkFindsNestedFilesWithoutFollowingFolderLinks) {
  TempDir dir;
  std::string top = dir.Write("music/top.mp3", "x");
  std::string deep = dir.Write("music/rock/live/deep.ogg", "x");
  // The link points back to "music", so a walk that followed it would find the same files again
  // under ever longer paths.
  fs::create_directory_symlink("..", dir.path() / "music/rock/loop");
  std::string folder = (dir.path() / "music").string();

  EXPECT_THAT(expandInputs({folder}, false), ElementsAre(top));
  // The folder is given twice, with and without a slash, yet each file appears once. "rock/" sorts
  // before "top.mp3".
  EXPECT_THAT(expandInputs({folder, folder + "/"}, true), ElementsAre(deep, top));
}

TEST(ExpandInputsTest, RecursiveWalkWarnsAboutEveryLargeFile) {
  TempDir dir;
  std::string big_audio = sparseFile(dir, "big.mp3", 15728641);
  // Not an audio name, so it could never be chosen. It shows that the recursive walk checks size
  // before extension, while the flat listing does not mention it.
  std::string big_video = sparseFile(dir, "big.mkv", 15728641);
  std::string small = dir.Write("small.mp3", "x");
  const std::string folder = dir.path().string();

  ::testing::internal::CaptureStderr();
  EXPECT_THAT(expandInputs({folder}, false), ElementsAre(small));
  std::string flat = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(flat, HasSubstr(big_audio));
  EXPECT_THAT(flat, ::testing::Not(HasSubstr(big_video)));

  ::testing::internal::CaptureStderr();
  EXPECT_THAT(expandInputs({folder}, true), ElementsAre(small));
  std::string deep = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(deep, HasSubstr(big_audio));
  EXPECT_THAT(deep, HasSubstr(big_video));
}

}  // namespace
}  // namespace quelvox
