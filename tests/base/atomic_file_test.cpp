#include "base/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomicTest, FailsWithoutTouchingTargetWhenDirectoryIsMissing) {
  TempDir dir;
  auto st = WriteFileAtomic(dir.file("missing/f.json"), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("create temporary file " + dir.file("missing/f.json")));
  EXPECT_FALSE(fs::exists(dir.file("missing")));
}

}  // namespace
}  // namespace quelvox
