/*
 * Checks where cleaned songs are written and which targets are refused. A plan maps inputs to
 * outputs, and std::nullopt stands for "no plan needed", in which case outputPath applies its
 * default rule. The planners separate names that clash by folder prefixes or by numbers, and the
 * later checks compare outputs with inputs and probe whether a target can be written. Naming rules
 * are tested on bare paths, while rules that depend on links, existing files or permissions use
 * real files in temporary folders.
 */
#include "run/outputs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "cache/output_record.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScopedCwd;
using testing::TempDir;

// Every path below `dir`, to show that planning changed nothing on disk.
std::set<std::string> listing(const fs::path& dir) {
  // Links are listed but not followed, so a dangling link counts as a name too. Equal sets before
  // and after mean that nothing was added or removed.
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) names.insert(entry.path().string());
  return names;
}

TEST(OutputPathTest, DefaultRulesPlanAndSingleFileOutput) {
  const OutputMap planned = {{"/m/song.mp3", "/out/x.mp3"}};
  struct Case {
    std::string input, output, dir, format;
    bool single;
    OutputPlan plan;
    std::string want;
  };
  // The rows show the order of precedence: an explicit output wins when `single` is set, then the
  // plan's entry for the input, then the default name. "x/y.mp3" is therefore ignored when
  // `single` is false, and "/m/other.mp3", which the plan lacks, falls back to the default. A
  // directory of "." or "" means beside the input. The format is matched by exact case, so "OPUS"
  // ends in ".mp3", and only the last extension is dropped: "a.b.flac" gives "a.b".
  for (const Case& c : std::vector<Case>{
           {"/m/song.mp3", "", ".", "mp3", false, std::nullopt, "/m/song (clean).mp3"},
           {"/m/song.mp3", "", "", "", false, std::nullopt, "/m/song (clean).mp3"},
           {"/m/song.wav", "", ".", "opus", false, std::nullopt, "/m/song (clean).opus"},
           {"/m/song.wav", "", ".", "OPUS", false, std::nullopt, "/m/song (clean).mp3"},
           {"/m/song.mp3", "", "out", "mp3", false, std::nullopt, "out/song (clean).mp3"},
           {"/m/a.b.flac", "", "/o/", "mp3", false, std::nullopt, "/o/a.b (clean).mp3"},
           {"/m/song.mp3", "x/y.mp3", ".", "mp3", true, planned, "x/y.mp3"},
           {"/m/song.mp3", "x/y.mp3", ".", "mp3", false, std::nullopt, "/m/song (clean).mp3"},
           {"/m/song.mp3", "", ".", "mp3", true, planned, "/out/x.mp3"},
           {"/m/other.mp3", "", ".", "mp3", false, planned, "/m/other (clean).mp3"},
       }) {
    EXPECT_EQ(outputPath(c.input, c.output, c.dir, c.format, c.single, c.plan), c.want) << c.input;
  }
}

TEST(ResolveOutputPathsTest, SeparatesClashingDefaultNames) {
  struct Case {
    std::string name;
    std::vector<std::string> inputs;
    std::string dir;
    OutputPlan want;
  };
  // Clashing names take in parent folders from the nearest outwards. In "two rounds" both inputs
  // start as "song", both become "rock_song", and only the next folder separates them as
  // "a_rock_song" and "b_rock_song". Files with the same folder and stem can't be told apart that
  // way, so they keep their whole file name, extension included. Inputs outside the clash, such as
  // "other.mp3", keep the default name but still appear in the plan.
  const std::vector<Case> cases = {
      {"single input", {"/a/song.mp3"}, "/out", std::nullopt},
      {"no clash", {"/a/song.mp3", "/b/song.mp3"}, ".", std::nullopt},
      {"parent folders",
       {"/m/pop/song.mp3", "/m/rock/song.mp3", "/m/rock/other.mp3"},
       "/out",
       OutputMap{{"/m/pop/song.mp3", "/out/pop_song (clean).mp3"},
                 {"/m/rock/song.mp3", "/out/rock_song (clean).mp3"},
                 {"/m/rock/other.mp3", "/out/other (clean).mp3"}}},
      {"two rounds",
       {"/m/a/rock/song.mp3", "/m/b/rock/song.mp3"},
       "/out",
       OutputMap{{"/m/a/rock/song.mp3", "/out/a_rock_song (clean).mp3"},
                 {"/m/b/rock/song.mp3", "/out/b_rock_song (clean).mp3"}}},
      {"same folder and stem",
       {"/m/song.mp3", "/m/song.wav", "/m/zz.mp3"},
       ".",
       OutputMap{{"/m/song.mp3", "/m/song.mp3 (clean).mp3"},
                 {"/m/song.wav", "/m/song.wav (clean).mp3"},
                 {"/m/zz.mp3", "/m/zz (clean).mp3"}}},
      {"same stem mixed with other folders",
       {"/m/a/song.mp3", "/m/a/song.wav", "/m/b/song.mp3"},
       "/out",
       OutputMap{{"/m/a/song.mp3", "/out/song.mp3 (clean).mp3"},
                 {"/m/a/song.wav", "/out/song.wav (clean).mp3"},
                 {"/m/b/song.mp3", "/out/b_song (clean).mp3"}}},
      // Folder names holding "_" join to the same prefix; a number settles it.
      {"underscored folders",
       {"/a/b/song.mp3", "/a_b/song.mp3", "/c/b/song.mp3"},
       "/out",
       OutputMap{{"/a/b/song.mp3", "/out/song.mp3 (clean).mp3"},
                 {"/a_b/song.mp3", "/out/2 - song.mp3 (clean).mp3"},
                 {"/c/b/song.mp3", "/out/c_b_song (clean).mp3"}}},
  };
  for (const Case& c : cases) {
    OutputPlan got = resolveOutputPaths(c.inputs, c.dir, "mp3");
    EXPECT_EQ(got, c.want) << c.name;
    // Without a plan there are no outputs to count.
    if (!got) continue;
    std::set<std::string> distinct;
    for (const auto& [input, output] : *got) distinct.insert(output);
    // A set drops duplicates, so the sizes match only if each input has an output of its own. This
    // also guards the expected tables above against a clash.
    EXPECT_EQ(distinct.size(), c.inputs.size()) << c.name;
  }
}

TEST(ResolveOutputPathsTest, DisambiguateUsesAsManyFoldersAsTheClashHasParts) {
  // The parts between underscores in the clashing name set the number of folders: "song" is one
  // part and takes "rock", while "rock_song" is two and takes "a_rock".
  EXPECT_EQ(disambiguatePath("/x/a/rock/song.wav", "/out/song (clean).opus", "opus"),
            "/out/rock_song (clean).opus");
  EXPECT_EQ(disambiguatePath("/x/a/rock/song.wav", "/out/rock_song (clean).opus", "opus"),
            "/out/a_rock_song (clean).opus");
  // Four parts ask for four folders, but the input has only one, so the prefix stops at "rock".
  EXPECT_EQ(disambiguatePath("/rock/song.wav", "/out/p_q_r_song (clean).mp3", "mp3"),
            "/out/rock_song (clean).mp3");
}

TEST(PlanSuffixedOutputsTest, NumbersNamesTakenOnDiskOrInThisRun) {
  TempDir dir;
  std::string a = dir.Write("a/song.mp3", "x");
  std::string b = dir.Write("b/song.wav", "x");
  // A name that is only a leading dot and letters has no extension in std::filesystem, so all of
  // ".mp3" is the stem and the result is ".mp3-radio.mp3".
  std::string dot = dir.Write("a/.mp3", "x");
  dir.Write("a/song-radio.mp3", "old");
  // The link's target doesn't exist, so a test that follows links would call this name free. It
  // has to count as taken, which pushes the song on to number 3.
  fs::create_symlink("missing-target", dir.path() / "a/2 - song-radio.mp3");
  std::string out = dir.file("out");
  auto before = listing(dir.path());

  auto beside = planSuffixedOutputs({dot, a}, ".", "mp3", "-radio");
  ASSERT_TRUE(beside) << beside.error().message();
  EXPECT_EQ(*beside, (OutputMap{{dot, dir.file("a/.mp3-radio.mp3")}, {a, dir.file("a/3 - song-radio.mp3")}}));

  // The output folder doesn't exist yet, so the number on the second song comes only from the name
  // already chosen for the first in this run.
  auto gathered = planSuffixedOutputs({a, b}, out, "opus", "");
  ASSERT_TRUE(gathered) << gathered.error().message();
  EXPECT_EQ(*gathered, (OutputMap{{a, out + "/song.opus"}, {b, out + "/2 - song.opus"}}));

  EXPECT_EQ(listing(dir.path()), before);
}

TEST(PlanSuffixedOutputsTest, ComparesChosenNamesThroughFolderLinksAndCase) {
  TempDir dir;
  std::string upper = dir.Write("real/Song.mp3", "x");
  fs::create_directory_symlink("real", dir.path() / "link");
  // Written through the link, this file lands in "real", beside Song.mp3.
  std::string lower = dir.Write("link/song.flac", "x");

  // The two candidates differ in folder text and in case, yet would be one file on a disk that
  // ignores case. The second one is numbered, under the folder spelling its input used.
  auto plan = planSuffixedOutputs({upper, lower}, "", "mp3", " [edit]");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(*plan, (OutputMap{{upper, dir.file("real/Song [edit].mp3")},
                              {lower, dir.file("link/2 - song [edit].mp3")}}));

  // Case is folded beyond ASCII: "Été" and "été" gathered in one folder get different names.
  std::string accented = dir.Write("u/a/\xC3\x89t\xC3\xA9.mp3", "x");
  std::string plain = dir.Write("u/b/\xC3\xA9t\xC3\xA9.mp3", "x");
  auto gathered = planSuffixedOutputs({accented, plain}, dir.file("out"), "mp3", "");
  ASSERT_TRUE(gathered) << gathered.error().message();
  // Folding serves the comparison only; the chosen names keep the case of their inputs.
  EXPECT_EQ(gathered->at(accented), dir.file("out/\xC3\x89t\xC3\xA9.mp3"));
  EXPECT_EQ(gathered->at(plain), dir.file("out/2 - \xC3\xA9t\xC3\xA9.mp3"));
}

TEST(PlanSuffixedOutputsTest, FailsWhenOutputFolderLiesUnderAFile) {
  TempDir dir;
  std::string song = dir.Write("song.mp3", "x");
  // A folder that is merely missing is accepted, as in the tests above, but one below a regular
  // file can never be created, so planning reports the error instead of a name.
  auto plan = planSuffixedOutputs({song}, song + "/out", "mp3", "-x");
  ASSERT_FALSE(plan);
  EXPECT_THAT(plan.error().message(), HasSubstr("check output directory: "));
  EXPECT_THAT(plan.error().message(), HasSubstr("not a directory"));
}

TEST(PlanCleanOutputsTest, ChoosesNamingBySuffixAndSingleFileOutput) {
  TempDir dir;
  std::string a = dir.Write("a/song.mp3", "x");
  std::string b = dir.Write("b/song.mp3", "x");
  const std::string out = dir.file("out");

  // Without a suffix, clashing names are separated by folder prefixes; with one, as in the next
  // call, by numbers.
  auto defaults = planCleanOutputs({a, b}, {"", out, "mp3", std::nullopt}, false);
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(*defaults, (OutputMap{{a, out + "/a_song (clean).mp3"}, {b, out + "/b_song (clean).mp3"}}));

  // The last argument is false, so the explicit output name plays no part.
  auto suffixed = planCleanOutputs({a, b}, {"ignored.mp3", out, "mp3", "-radio"}, false);
  ASSERT_TRUE(suffixed) << suffixed.error().message();
  EXPECT_EQ(*suffixed, (OutputMap{{a, out + "/song-radio.mp3"}, {b, out + "/2 - song-radio.mp3"}}));

  auto exact = planCleanOutputs({a}, {dir.file("x/y.mp3"), ".", "mp3", "-radio"}, true);
  ASSERT_TRUE(exact) << exact.error().message();
  // With a single input and an explicit output there is nothing to plan, and the suffix is not
  // applied either.
  EXPECT_EQ(*exact, std::nullopt);

  auto failed = planCleanOutputs({a}, {"", a + "/out", "mp3", "-radio"}, false);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("check output directory: "));
}

TEST(OutputFolderTest, MirrorsTheFolderBelowTheShortestRoot) {
  struct Case {
    std::string input, dir;
    std::vector<std::string> roots;
    std::string want;
  };
  // The shortest matching root keeps the most folders: "/lib" gives "out/A/B" where "/lib/A" would
  // give "out/B", whatever their order in the list. Roots match whole folder names, so "/library"
  // is not below "/lib". An input outside the roots goes straight into the output folder, and "."
  // or "" yields an empty folder even when a root matches.
  for (const Case& c : std::vector<Case>{
           {"/lib/A/B/s.mp3", "out", {"/lib"}, "out/A/B"},
           {"/lib/A/B/s.mp3", "out", {"/lib/A", "/lib"}, "out/A/B"},
           {"/lib/A/B/s.mp3", "/o/", {"/lib/"}, "/o/A/B"},
           {"/lib/s.mp3", "out", {"/lib"}, "out"},
           {"/library/s.mp3", "out", {"/lib"}, "out"},
           {"/lib/A/s.mp3", "out", {}, "out"},
           {"/lib/A/s.mp3", ".", {"/lib"}, ""},
           {"/lib/A/s.mp3", "", {"/lib"}, ""},
       }) {
    OutputOptions options;
    options.output_dir = c.dir;
    options.tree_roots = c.roots;
    EXPECT_EQ(outputFolder(c.input, options), c.want) << c.input << " in " << c.dir;
  }
}

TEST(PlanCleanOutputsTest, KeepTreeSeparatesNamesWithinEachMirroredFolder) {
  TempDir dir;
  std::string ax = dir.Write("lib/A/x.mp3", "1"), axw = dir.Write("lib/A/x.wav", "2");
  std::string bx = dir.Write("lib/B/x.mp3", "3"), y = dir.Write("other/y.mp3", "4");
  const std::string out = dir.file("out");
  OutputOptions options{"", out, "mp3", std::nullopt, false, {dir.file("lib")}};
  // Names clash only within one mirrored folder: the two x files in A need separating, while the x
  // in B keeps its default name. The file y lies outside the root and goes directly into the
  // output folder.
  auto defaults = planCleanOutputs({ax, axw, bx, y}, options, false);
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(*defaults, (OutputMap{{ax, out + "/A/x.mp3 (clean).mp3"},
                                  {axw, out + "/A/x.wav (clean).mp3"},
                                  {bx, out + "/B/x (clean).mp3"},
                                  {y, out + "/y (clean).mp3"}}));
  // One mirrored file still gets a plan, since the default rule knows no trees.
  auto single = planCleanOutputs({bx}, options, false);
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_EQ(*single, (OutputMap{{bx, out + "/B/x (clean).mp3"}}));

  // Numbering is also counted per mirrored folder, so B starts again without a number.
  options.output_suffix = "-r";
  auto suffixed = planCleanOutputs({ax, axw, bx}, options, false);
  ASSERT_TRUE(suffixed) << suffixed.error().message();
  EXPECT_EQ(*suffixed,
            (OutputMap{{ax, out + "/A/x-r.mp3"}, {axw, out + "/A/2 - x-r.mp3"}, {bx, out + "/B/x-r.mp3"}}));
}

// A literal name held by a copy that quelvox made from the same input is that input's again; a
// copy of another input, or a file of the user's, still pushes the name on.
TEST(PlanSuffixedOutputsTest, FindsItsOwnCopyAgain) {
  testing::TempHome home;
  TempDir dir;
  std::string a = dir.Write("a.mp3", "song a"), b = dir.Write("b.mp3", "song b");
  std::string a_copy = dir.Write("out/a.mp3", "clean a"), b_copy = dir.Write("out/b.mp3", "clean b");
  ASSERT_TRUE(SaveOutputRecord({.output = a_copy, .input = a}));
  // This copy has the name b would get but is recorded as made from a, so b may not take it and
  // moves on to "2 - b.mp3".
  ASSERT_TRUE(SaveOutputRecord({.output = b_copy, .input = a}));
  auto plan = planSuffixedOutputs({a, b}, dir.file("out"), "mp3", "");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(*plan, (OutputMap{{a, a_copy}, {b, dir.file("out/2 - b.mp3")}}));
}

TEST(PlanCleanOutputsTest, RefusesToOverwriteAnInput) {
  TempDir dir;
  std::string song = dir.Write("song.mp3", "x");
  std::string earlier = dir.Write("song (clean).mp3", "x");
  ScopedCwd cwd(dir.path());

  // The relative output and the absolute input differ as text, so the refusal depends on both
  // being resolved to the same file.
  auto self = planCleanOutputs({song}, {"./song.mp3", ".", "mp3", std::nullopt}, true);
  ASSERT_FALSE(self);
  EXPECT_THAT(self.error().message(), HasSubstr("would overwrite the input file \"" + song + "\""));

  // A second run over a folder that still holds the first run's clean copy cleans that copy too.
  auto rerun = planCleanOutputs({earlier, song}, {"", ".", "mp3", std::nullopt}, false);
  ASSERT_TRUE(rerun) << rerun.error().message();
}

TEST(CheckOutputsDistinctTest, SeesThroughSymbolicAndHardLinks) {
  TempDir dir;
  std::string song = dir.Write("in/song.mp3", "x");
  fs::create_symlink(song, dir.path() / "alias.mp3");
  fs::create_directory_symlink(dir.path() / "in", dir.path() / "folder");
  fs::create_hard_link(song, dir.path() / "hard.mp3");
  std::string other = dir.Write("other.mp3", "x");

  // Four routes lead to the same song: a link to the file, a link to its folder, a second hard
  // link and a path with "..". Resolving paths can't reveal the hard link, since both names are
  // equally real; only the identity of the file does.
  for (const std::string& output : {dir.file("alias.mp3"), dir.file("folder/song.mp3"), dir.file("hard.mp3"),
                                    dir.file("in/../in/song.mp3")}) {
    auto status = checkOutputsDistinctFromInputs({song}, {output});
    ASSERT_FALSE(status) << output;
    EXPECT_THAT(status.error().message(), HasSubstr("Choose another --output")) << output;
  }
  EXPECT_TRUE(checkOutputsDistinctFromInputs({song}, {other}));
  // An output that doesn't exist yet is distinct from the inputs, not an error.
  EXPECT_TRUE(checkOutputsDistinctFromInputs({song}, {dir.file("in/song (clean).mp3")}));
}

// What a rename would put a regular file over, and what the render could not write at all, is
// refused before any work, each named with its reason.
TEST(CheckWritableTargetTest, RefusesWhatARenameMustNotReplace) {
  TempDir dir;
  std::string in_way = dir.Write("file", "a file where a folder should be");
  fs::create_directory(dir.path() / "folder");
  ::mkfifo(dir.file("pipe").c_str(), 0600);
  fs::create_symlink("pipe", dir.path() / "to-pipe");
  fs::create_symlink("/dev/null", dir.path() / "to-device");
  fs::create_symlink("file", dir.path() / "to-file");
  fs::create_symlink("nowhere", dir.path() / "dangling");
  // Linux file systems commonly allow 255 bytes in one name, so 256 is the first length refused;
  // the table accepts 255.
  const std::string long_name(256, 'a'), cannot = ": file name too long";
  // The messages tell a path that is itself unsuitable ("it is") from a link to something
  // unsuitable ("it leads to"). For "file/x.mp3" the message names the file that stands where a
  // folder is needed, not the full target.
  struct Case {
    std::string path, error;  // "" when the path can be written
  } cases[] = {
      {dir.file("new.mp3"), ""},
      {dir.file("file"), ""},
      {dir.file("to-file"), ""},
      {dir.file("dangling"), ""},
      {dir.file("made/later/new.mp3"), ""},
      {dir.file(std::string(255, 'a')), ""},
      {dir.file("folder"), "cannot write " + dir.file("folder") + ": it is a directory, not a regular file"},
      {dir.file("pipe"), "cannot write " + dir.file("pipe") + ": it is a named pipe, not a regular file"},
      {dir.file("to-pipe"),
       "cannot write " + dir.file("to-pipe") + ": it leads to a named pipe, not a regular file"},
      {dir.file("to-device"),
       "cannot write " + dir.file("to-device") + ": it leads to a character device, not a regular file"},
      {dir.file(long_name), "cannot write " + dir.file(long_name) + cannot},
      {dir.file(long_name + "/x.mp3"), "cannot write " + dir.file(long_name + "/x.mp3") + cannot},
      {dir.file("file/x.mp3"), "cannot write " + in_way + ": not a directory"},
  };
  for (const Case& c : cases) {
    Status st = checkWritableTarget(c.path);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.path;
  }
  // The check must leave the pipe in place, and must not wait on it: a blocking open for writing
  // hangs until a reader appears.
  EXPECT_TRUE(fs::is_fifo(dir.path() / "pipe"));
  // Accepting "made/later/new.mp3" must not create its parent folders.
  EXPECT_FALSE(fs::exists(dir.path() / "made"));
}

// A folder that takes no files names itself: as a user, by permission; as root, who may write
// anywhere, on a file system mounted read-only.
TEST(CheckWritableTargetTest, NamesTheFolderThatTakesNoFiles) {
  TempDir dir;
  std::string folder = dir.file("locked");
  fs::create_directory(folder);
  std::string reason = "permission denied";
  bool mounted = false;
  if (::geteuid() == 0) {
    // Root passes permission bits, so a read-only mount over the folder is what makes writes fail.
    // Where mounting isn't allowed either, the test is skipped.
    mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k") == 0;
    if (!mounted) GTEST_SKIP() << "cannot mount a read-only tmpfs: " << std::strerror(errno);
    reason = "read-only file system";
  } else {
    // Without write permission the folder can still be entered and listed, but no file can be
    // created in it.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  // The second path has a missing folder "new" in between; the message must name the nearest
  // existing folder, the one that actually refuses.
  for (const std::string& path : {folder + "/song (clean).mp3", folder + "/new/song (clean).mp3"}) {
    Status st = checkWritableTarget(path);
    EXPECT_EQ(st ? "" : st.error().message(), "cannot write " + folder + ": " + reason) << path;
  }
  Status st = checkWritableFolder(folder + "/cache");
  EXPECT_EQ(st ? "" : st.error().message(), "cannot write " + folder + ": " + reason);
  // The mount has to go before the temporary folder is removed, and a lazy detach works even while
  // it is busy. The checks above use EXPECT so that a failure still reaches this line.
  if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace quelvox
