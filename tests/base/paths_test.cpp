/*
 * Checks path handling that works on the text alone, with tables for cleaning, joining, splitting,
 * extensions and stems. Only the absolute path tests depend on the process's working directory,
 * which they change to a temporary folder first.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::TempDir;

// A ".." at the root is dropped, but one that climbs out of a relative path is kept: "a/../.." is
// "..". A backslash is an ordinary character, so "a\b" is a single element.
TEST(PathsTest, CleanPathKeepsTheShortestLexicalForm) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/a/b/../../..", "/"},
      {"a/../..", ".."},
      {"../a/../b", "../b"},
      {"./", "."},
      {"/x/a\\b/..", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.path), c.want) << c.path;
}

// Two empty parts join to an empty string, not ".". A trailing slash closes the directory part, so
// "/m/album/" splits into "/m/album" and "album", which do not join back to the input.
TEST(PathsTest, JoinDirAndBase) {
  struct JoinCase {
    std::string a, b, want;
  } joins[] = {
      {"", "", ""},    {"", "a/./b", "a/b"}, {"/m/", "", "/m"}, {"/m", "../song.mp3", "/song.mp3"},
      {".", "x", "x"},
  };
  for (const auto& c : joins) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;

  struct SplitCase {
    std::string path, dir, base;
  } splits[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"song.mp3", ".", "song.mp3"},
      {"/m/rock/song.mp3", "/m/rock", "song.mp3"},
      {"/m/album/", "/m/album", "album"},
      {"//", "/", "/"},
      {"a//b", "a", "b"},
  };
  for (const auto& c : splits) {
    EXPECT_EQ(DirPath(c.path), c.dir) << c.path;
    EXPECT_EQ(BaseName(c.path), c.base) << c.path;
  }
}

// In "album.v2/" the text after the last slash is empty, so there is no extension.
TEST(PathsTest, ExtensionStartsAtTheLastDotOfTheLastElement) {
  struct Case {
    std::string path, ext;
  } cases[] = {
      {"song.tar.gz", ".gz"}, {"/m/song", ""},  {"dir.v2/song", ""}, {"a\\b.mp3", ".mp3"},
      {"a.b\\c", ""},         {".mp3", ".mp3"}, {"song.", "."},      {"album.v2/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FileExtension(c.path), c.ext) << c.path;
}

// A name that is all extension, such as ".mp3", leaves an empty stem.
TEST(PathsTest, FileStemDropsOnlyTheExtension) {
  struct Case {
    std::string path, stem;
  } cases[] = {
      {"/music/My.Song.mp3", "My.Song"},
      {"/music/song", "song"},
      {"dir.v2/song", "song"},
      {"song.tar.gz", "song.tar"},
      {"/music/album/", "album"},
      {"a\\b.mp3", "a\\b"},
      {"x.d/.mp3", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FileStem(c.path), c.stem) << c.path;
}

TEST(PathsTest, AbsolutePathJoinsTheWorkingDirectoryAndCleans) {
  TempDir dir;
  // The system reports the working directory with symbolic links resolved, so the wanted paths
  // must start from the canonical form.
  const std::string cwd = fs::canonical(dir.path()).string();
  ScopedCwd inside(cwd);
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/a/./b//", "/a/b"},
      {"song.mp3", cwd + "/song.mp3"},
      {"./x/../song.mp3", cwd + "/song.mp3"},
      {"", cwd},
  };
  for (const auto& c : cases) {
    auto abs = AbsolutePath(c.path);
    ASSERT_TRUE(abs) << c.path << ": " << abs.error().message();
    EXPECT_EQ(*abs, c.want) << c.path;
  }
}

TEST(PathsTest, AbsolutePathFailsInARemovedWorkingDirectory) {
  TempDir dir;
  fs::path gone = dir.path() / "gone";
  fs::create_directory(gone);
  // Entered before it is removed, since afterwards the folder could not be entered at all.
  ScopedCwd inside(gone);
  fs::remove(gone);

  auto relative = AbsolutePath("song.mp3");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "getwd: no such file or directory");
  EXPECT_EQ(AbsolutePath("/m/./song.mp3").value_or(""), "/m/song.mp3") << "an absolute path needs no cwd";
}

}  // namespace
}  // namespace quelvox
