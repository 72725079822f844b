/*
 * Checks how temporaries are named, protected and cleaned up, using real files. Creation puts the
 * process id into the name; cleanup reads it back to tell a dead run's leftovers from those of a
 * live one. The main cleanup test builds a table of entries in two folders, one for each place,
 * sets back their times, sweeps both, and compares the returned paths and what remains on disk
 * with the table.
 */
#include "base/temporaries.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "base/files.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode. A failed call gives 0, which matches none of
// the modes wanted below.
unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(TemporariesTest, NamesCarryTheProcessAndArePrivate) {
  TempDir tmp;
  // TMPDIR ends in a slash here, yet the names must equal those that tmp.file gives.
  ScopedEnv tmpdir("TMPDIR", tmp.path().string() + "/");
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(TempFileTemplate("quelvox-filter-", ".txt"), tmp.file("quelvox-filter-" + pid + "-XXXXXX.txt"));

  Result<std::string> dir = MakePrivateDir("quelvox-song-");
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(std::regex_match(*dir, std::regex(tmp.file("quelvox-song-" + pid + "-\\w{6}"))));
  EXPECT_EQ(modeOf(*dir), 0700u);

  // However long the output's name, its temporary's is short; none is ever opened twice.
  std::set<std::string> names;
  // The files are left in place, and the set collapses equal paths, so 20 entries at the end prove
  // that no name came twice.
  for (int i = 0; i < 20; ++i) {
    Result<std::string> hidden = MakeHiddenTemp(*dir);
    ASSERT_TRUE(hidden) << hidden.error().message();
    EXPECT_TRUE(std::regex_match(fs::path(*hidden).filename().string(),
                                 std::regex("\\." + pid + "-[0-9a-f]{16}\\.quelvox-tmp")));
    EXPECT_EQ(modeOf(*hidden), 0600u);
    names.insert(*hidden);
  }
  EXPECT_EQ(names.size(), 20u);

  // The random part of the name cannot be known, so only the start and the end of the message are
  // compared.
  Result<std::string> nowhere = MakeHiddenTemp(tmp.file("missing"));
  ASSERT_FALSE(nowhere);
  EXPECT_THAT(nowhere.error().message(), ::testing::StartsWith("create " + tmp.file("missing") + "/."));
  EXPECT_THAT(nowhere.error().message(), ::testing::EndsWith(".quelvox-tmp: no such file or directory"));
}

TEST(TemporariesTest, NewFilesTakeTheUmask) {
  // The mask can only be read by setting it, so it is put back at once. It belongs to the whole
  // process: a file made by another thread in between would be created without a mask. With a mask
  // of 022 the wanted mode is 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(NewFileMode(), 0666 & ~mask);
}

// The leftovers a killed run leaves, and what looks like them but must stay.
TEST(RemoveStaleTemporariesTest, RemovesOnlyDeadRunsLeftoversOfOurNames) {
  // Above any pid_max, so no process has it; the test's own id is a live one.
  const std::string dead = "99999999", alive = std::to_string(::getpid());
  const std::string hex = "0123456789abcdef";
  // Both folder kinds get a FIFO inside. The one with a further folder in it must stay, even when
  // its name and age fit.
  enum Kind { kFile, kFolder, kFolderInFolder, kLink };
  // Names must differ within a place, or two rows would share one path; hence the other hex digits
  // in the folder row beside the output.
  struct Case {
    // Picks both the folder the entry is made in and the naming rules it is swept by: a name that
    // is stale in one place must stay in the other.
    TempPlace place;
    std::string name;
    Kind kind;
    // The ages lie on either side of the cleanup's limit: 48 is old enough, 2 is not. Names
    // without a process id, like ".song (clean).mp3." plus hex, are told apart by age alone.
    int hours_old;
    bool removed;
  } cases[] = {
      {TempPlace::kTempDir, "quelvox-filter-" + dead + "-Ab12Cd.txt", kFile, 48, true},
      {TempPlace::kTempDir, "quelvox-upload-" + dead + "-Ab12Cd", kFolder, 48, true},
      {TempPlace::kTempDir, "quelvox-instrumental-source-" + dead + "-Ab12Cd.pcm", kFile, 48, true},
      {TempPlace::kTempDir, "quelvox-filter-" + dead + "-Ab12Ce.txt", kFile, 2, false},  // recent
      {TempPlace::kTempDir, "quelvox-mix-" + alive + "-Ab12Cd", kFolder, 48, false},     // still running
      {TempPlace::kTempDir, "quelvox-song-" + dead + "-Ab12Cf", kFolderInFolder, 48, false},
      {TempPlace::kTempDir, "quelvox-filter-" + dead + "-Ab12Cg.txt", kLink, 48, false},
      {TempPlace::kTempDir, "quelvox-test-Ab12Cd", kFolder, 48, false},  // no process id
      {TempPlace::kTempDir, "quelvox-notes-2024.txt", kFile, 48, false},
      {TempPlace::kTempDir, "." + dead + "-" + hex + ".quelvox-tmp", kFile, 48, false},
      {TempPlace::kBesideOutput, "." + dead + "-" + hex + ".quelvox-tmp", kFile, 48, true},
      {TempPlace::kBesideOutput, "." + dead + "-" + hex + ".quelvox-tmp.tmp-Ab12Cd", kFile, 48, true},
      {TempPlace::kBesideOutput, ".song (clean).mp3." + hex + ".quelvox-tmp", kFile, 48, true},
      {TempPlace::kBesideOutput, ".song (clean).opus." + hex + ".quelvox-tmp", kFile, 2, false},
      {TempPlace::kBesideOutput, "." + alive + "-" + hex + ".quelvox-tmp", kFile, 48, false},
      {TempPlace::kBesideOutput, "." + dead + "-0123456789ABCDEF.quelvox-tmp", kFile, 48, false},
      {TempPlace::kBesideOutput, "song (clean).mp3.quelvox-tmp", kFile, 48, false},
      {TempPlace::kBesideOutput, "." + dead + "-" + "fedcba9876543210.quelvox-tmp", kFolder, 48, false},
      {TempPlace::kBesideOutput, "quelvox-filter-" + dead + "-Ab12Cd.txt", kFile, 48, false},
  };
  // The target folder is never swept; it holds the file that the link row points to, which must
  // survive.
  TempDir temp, beside, target;
  std::string kept_target = target.Write("song.mp3", "the user's song");
  // One instant serves both for setting the ages and for sweeping, so the time the test takes does
  // not shift them.
  const auto now = std::chrono::system_clock::now();
  std::set<std::string> expected;
  for (const Case& c : cases) {
    std::string path = (c.place == TempPlace::kTempDir ? temp : beside).file(c.name);
    if (c.kind == kFile) {
      // The unnamed stream closes at the end of this statement, so the write cannot renew the
      // file's time after it is set below.
      std::ofstream(path) << "partial";
    } else if (c.kind == kLink) {
      fs::create_symlink(kept_target, path);
    } else {
      // The folder is filled before its times are set, because adding an entry updates its
      // modification time.
      fs::create_directory(path);
      ::mkfifo((path + "/song.nut").c_str(), 0600);
      if (c.kind == kFolderInFolder) fs::create_directory(path + "/inner");
    }
    const timespec when{std::chrono::system_clock::to_time_t(now - std::chrono::hours(c.hours_old)), 0};
    const timespec times[2] = {when, when};
    // Without the no-follow flag, the link row would age the user's song and leave the link itself
    // looking new.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    if (c.removed) expected.insert(path);
  }
  std::vector<std::string> removed = RemoveStaleTemporaries(temp.path().string(), TempPlace::kTempDir, now);
  std::vector<std::string> beside_removed =
      RemoveStaleTemporaries(beside.path().string(), TempPlace::kBesideOutput, now);
  removed.insert(removed.end(), beside_removed.begin(), beside_removed.end());
  // Compared as sets, since the order in which a folder's entries are read is not fixed.
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), expected);
  for (const Case& c : cases) {
    std::string path = (c.place == TempPlace::kTempDir ? temp : beside).file(c.name);
    // Looks at the link itself; following it would report on the song instead.
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), !c.removed) << c.name;
  }
  EXPECT_EQ(testing::ReadFile(kept_target), "the user's song");
}

TEST(RemoveStaleTemporariesTest, LeavesOtherUsersFilesAndMissingFolders) {
  EXPECT_TRUE(
      RemoveStaleTemporaries("/nonexistent/folder", TempPlace::kTempDir, std::chrono::system_clock::now())
          .empty());
  // Comes after the missing folder check, so that part runs for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir temp;
  std::string path = temp.Write("quelvox-filter-99999999-Ab12Cd.txt", "theirs");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // The clock is moved 48 hours ahead instead of ageing the file. Its name and age match the first
  // row of the table, which is removed, and root could delete it, so only its owner can be what
  // keeps it.
  auto later = std::chrono::system_clock::now() + std::chrono::hours(48);
  EXPECT_TRUE(RemoveStaleTemporaries(temp.path().string(), TempPlace::kTempDir, later).empty());
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace quelvox
