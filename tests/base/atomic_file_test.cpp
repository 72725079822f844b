/*
 * Checks, against real files in temporary directories, how files are renamed, placed and written
 * atomically. Each test looks at both sides of an operation: the content or error it gives, and
 * what is left in the directory afterwards. A failed write must leave the old target as it was and
 * no temporary file beside it, which the directory listings show.
 */
#include "base/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;

namespace fs = std::filesystem;

TEST(RenameTest, MovesSourceOntoMissingOrExistingTarget) {
  TempDir dir;
  for (bool target_exists : {false, true}) {
    SCOPED_TRACE(target_exists);
    // The source is written anew in each round because the rename of the round before moved it
    // away.
    std::string src = dir.Write("src", "new");
    std::string dst = dir.file("dst");
    if (target_exists) dir.Write("dst", "old content");
    ASSERT_TRUE(Rename(src, dst));
    EXPECT_EQ(ReadFile(dst), "new");
    EXPECT_FALSE(fs::exists(src));
  }
}

TEST(RenameTest, ReportsMissingSourceAndUnremovableTarget) {
  TempDir dir;
  auto missing = Rename(dir.file("nope"), dir.file("dst"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              StartsWith("rename " + dir.file("nope") + " " + dir.file("dst") + ": "));

  // A non-empty directory in the target's place cannot be removed; the source stays.
  std::string src = dir.Write("src", "x");
  dir.Write("busy/inner", "y");
  auto blocked = Rename(src, dir.file("busy"));
  ASSERT_FALSE(blocked);
  // The prefix "remove" tells which step failed: clearing the target's place, not the rename
  // itself.
  EXPECT_THAT(blocked.error().message(), StartsWith("remove " + dir.file("busy") + ": "));
  EXPECT_EQ(ReadFile(src), "x");
}

TEST(WriteFileAtomicTest, ReplacesContentWithModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string path = dir.Write("f.json", "old old old old");
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0644));
  EXPECT_EQ(ReadFile(path), "new");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // One entry in the directory means that only f.json is there; a leftover temporary file would
  // make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomicTest, FailsWithoutTouchingTargetWhenDirectoryIsMissing) {
  TempDir dir;
  auto st = WriteFileAtomic(dir.file("missing/f.json"), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("create temporary file " + dir.file("missing/f.json")));
  // The write does not create missing parent directories on its way to failing.
  EXPECT_FALSE(fs::exists(dir.file("missing")));
}

// The names in `dir`, sorted.
std::vector<std::string> listing(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // A directory iterator yields names in no specified order, so they are sorted to compare with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  // Zeroed first, so that a failed stat reads as mode 0 instead of stray memory.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask 07777 also keeps the setuid, setgid and sticky bits, so a mode that gained one of
  // them would not compare equal.
  return st.st_mode & 07777;
}

TEST(WriteFileAtomicTest, SetsTheChosenModeWhateverTheUmask) {
  TempDir dir;
  // This umask strips all group and other bits from newly created files: 0644 would come out as
  // 0600 and 0755 as 0700. The check below therefore passes only if the mode is set regardless of
  // the umask.
  mode_t old_umask = ::umask(077);
  for (mode_t mode : {0600, 0640, 0644, 0755}) {
    SCOPED_TRACE(mode);
    // The path is the same in each round, so from the second on the write replaces a file that has
    // another mode, and the new mode must win.
    std::string path = dir.file("f");
    ASSERT_TRUE(WriteFileAtomic(path, "x", AtomicWriteOptions{.mode = mode}));
    EXPECT_EQ(modeOf(path), mode);
  }
  ::umask(old_umask);
}

TEST(WriteFileAtomicTest, FailedRenameLeavesTargetAndRemovesTemporaryFile) {
  TempDir dir;
  // A non-empty directory in the target's place cannot be renamed over.
  dir.Write("target/keep", "old");
  auto st = WriteFileAtomic(dir.file("target"), "new", 0644);
  ASSERT_FALSE(st);
  // The message names the temporary file, whose path is the target's path followed by ".tmp-"; the
  // rest of the name is left open.
  EXPECT_THAT(st.error().message(), StartsWith("rename " + dir.file("target") + ".tmp-"));
  EXPECT_EQ(ReadFile(dir.file("target/keep")), "old");
  // The directory "target" alone remains, so the temporary file was removed after the rename
  // failed.
  EXPECT_EQ(listing(dir), std::vector<std::string>{"target"});
}

TEST(WriteFileAtomicTest, WithoutReplaceCreatesButNeverOverwrites) {
  TempDir dir;
  AtomicWriteOptions once{.mode = 0600, .replace = false};
  ASSERT_TRUE(WriteFileAtomic(dir.file("new"), "first", once));
  EXPECT_EQ(ReadFile(dir.file("new")), "first");
  EXPECT_EQ(modeOf(dir.file("new")), 0600u);

  // An existing file and a dangling symbolic link both block the write; neither changes.
  fs::create_symlink(dir.file("nowhere"), dir.file("link"));
  for (const char* name : {"new", "link"}) {
    SCOPED_TRACE(name);
    auto st = WriteFileAtomic(dir.file(name), "second", once);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "create " + dir.file(name) + ": File exists");
    // Asserted before the next line dereferences it. The system error travels inside the error, so
    // callers can tell EEXIST from other failures without reading the message.
    ASSERT_NE(st.error().find<OSError>(), nullptr);
    EXPECT_EQ(st.error().find<OSError>()->err, EEXIST);
  }
  EXPECT_EQ(ReadFile(dir.file("new")), "first");
  EXPECT_TRUE(fs::is_symlink(dir.file("link")));
  // Had the write followed the link, it would have created this file.
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"link", "new"}));
}

// The temporary name is cut to fit, never split inside a character, so the longest names work.
TEST(WriteFileAtomicTest, NamesAsLongAsTheFileSystemAllows) {
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "\u66f2";  // 3 bytes each: 255 in all
  for (const std::string& name : {std::string(255, 'a'), cjk}) {
    SCOPED_TRACE(name.size());
    TempDir dir;
    ASSERT_TRUE(WriteFileAtomic(dir.file(name), "page", 0644));
    EXPECT_EQ(ReadFile(dir.file(name)), "page");
    // The target must carry its full 255-byte name; only the temporary name may be shortened.
    EXPECT_EQ(listing(dir), std::vector<std::string>{name});
  }
}

TEST(PlaceNewTest, MovesOntoAFreeNameAndNeverOverAnExistingOne) {
  TempDir dir;
  std::string src = dir.Write("src", "new");
  ASSERT_TRUE(PlaceNew(src, dir.file("dst")));
  EXPECT_EQ(ReadFile(dir.file("dst")), "new");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"dst"});

  // The first call moved the source away, so it is written again with other content, which tells
  // the two apart below.
  src = dir.Write("src", "newer");
  auto st = PlaceNew(src, dir.file("dst"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "create " + dir.file("dst") + ": File exists");
  EXPECT_EQ(st.error().find<OSError>()->err, EEXIST);
  EXPECT_EQ(ReadFile(dir.file("dst")), "new");
  // A refused placement leaves the source where it was, so the caller still has its content.
  EXPECT_EQ(ReadFile(src), "newer");
}

TEST(WriteFileAtomicTest, StreamedContentFailingHalfWayLeavesTheOldFile) {
  TempDir dir;
  std::string path = dir.Write("f", "old");
  // The content comes from a callback that gets the open descriptor and the temporary file's name.
  // Three separate writes show that the pieces are joined in order; the empty Status at the end
  // reports success.
  auto pieces = [](int fd, const std::string& tmp) -> Status {
    for (const char* piece : {"a", "b", "c"}) {
      if (auto st = WriteAll(fd, piece, tmp); !st) return st;
    }
    return {};
  };
  ASSERT_TRUE(WriteFileAtomic(path, pieces, AtomicWriteOptions{}));
  EXPECT_EQ(ReadFile(path), "abc");

  // Some bytes are written before the failure, so the temporary file is not empty when the
  // callback gives up. The target must still hold "abc" from the write before.
  auto failing = [](int fd, const std::string& tmp) -> Status {
    if (auto st = WriteAll(fd, "partial", tmp); !st) return st;
    return Fail("source shrank");
  };
  auto st = WriteFileAtomic(path, failing, AtomicWriteOptions{});
  ASSERT_FALSE(st);
  // The callback's own error comes back unchanged, with no path or prefix added.
  EXPECT_EQ(st.error().message(), "source shrank");
  EXPECT_EQ(ReadFile(path), "abc");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace quelvox
