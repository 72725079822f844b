/*
 * Checks the built-in scratch sound and EnsureScratchAsset, which installs it as
 * .quelvox/assets/scratch.mp3 below the home directory and returns the path. Each test runs in a
 * temporary home, so each starts without the file. The first measures the sound itself, the second
 * the installation and the calls after it, and the third an asset directory that cannot be
 * created.
 */
#include "media/scratch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "media/scratch_sound.h"
#include "support/audio.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using ::testing::ElementsAre;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempHome;

namespace fs = std::filesystem;

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Returns the permission bits alone, without the file type, and 0 if the path cannot be examined.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ScratchSoundTest, IsAShortAudibleMP3) {
  TempHome home;
  auto path = EnsureScratchAsset();
  ASSERT_TRUE(path) << path.error().message();
  auto info = testing::ProbeStream(*path);
  EXPECT_EQ(info.codec, "mp3");
  EXPECT_EQ(info.sample_rate, 48000);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.bit_rate, 128000);
  auto pcm = testing::DecodePCM(*path, 48000);
  // Dividing the sample count by the rate gives seconds: 1.09 s is 52320 samples.
  EXPECT_NEAR(pcm.size() / 48000.0, 1.09, 0.02) << "encoder delay and padding dropped";
  EXPECT_GT(testing::DBFS(testing::RMS(pcm, 0, 1.09, 48000)), -30);
}

TEST(EnsureScratchAssetTest, InstallsTheBuiltInSoundOnce) {
  TempHome home;
  // The mask can be read only by setting a new one, so it is put back at once. Under a mask of 022
  // the file must have mode 0644 and the directory 0755.
  mode_t mask = umask(0);
  umask(mask);
  std::string dir = (home.path() / ".quelvox/assets").string();

  auto path = EnsureScratchAsset();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir + "/scratch.mp3");
  EXPECT_EQ(ScratchSound().size(), 18432u);
  EXPECT_EQ(ReadFile(*path), ScratchSound());
  EXPECT_EQ(ModeOf(*path), 0644 & ~mask);
  EXPECT_EQ(ModeOf(dir), 0755 & ~mask);
  EXPECT_THAT(FilesIn(dir), ElementsAre("scratch.mp3")) << "no temporary file left behind";

  // Later calls leave the file alone, also one the user replaced.
  auto written = fs::last_write_time(*path);
  ASSERT_TRUE(EnsureScratchAsset());
  // An equal time shows that the file was not rewritten, which comparing the contents could not
  // tell.
  EXPECT_EQ(fs::last_write_time(*path), written);
  testing::MakeNoise(*path, 0.5);
  std::string mine = ReadFile(*path);
  auto again = EnsureScratchAsset();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(ReadFile(*path), mine);
}

TEST(EnsureScratchAssetTest, ReportsADirectoryThatCannotBeMade) {
  TempHome home;
  fs::create_directories(home.path() / ".quelvox");
  // The link leads nowhere: as a directory it does not exist, yet its name is taken, so mkdir
  // fails with "file exists".
  fs::create_symlink(home.path() / "nowhere", home.path() / ".quelvox/assets");
  auto path = EnsureScratchAsset();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "mkdir " + (home.path() / ".quelvox/assets").string() + ": file exists");
}

}  // namespace
}  // namespace quelvox
