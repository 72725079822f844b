/*
 * Checks how ffmpeg and ffprobe are found, called and understood when they fail. resolveToolPath
 * looks at FFMPEG_PATH and then at PATH, and runToolWithFallback runs what it finds or returns the
 * same error. toolFileArg prepares file names for the command line, while toolErrorLines and
 * ffmpegWriteError pick the telling lines out of a log. The lookup tests use empty scripts as
 * tools and override the environment, so what is installed on the machine does not matter.
 */
#include "media/tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "media/fake_tool.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteScript;

TEST(ResolveToolPathTest, FollowsTheLookupOrder) {
  TempDir dir;
  std::string on_path = dir.path().string() + "/bin";
  std::string path_ffmpeg = WriteScript(dir, "bin/ffmpeg", "");
  std::string path_ffprobe = WriteScript(dir, "bin/ffprobe", "");
  std::string custom = WriteScript(dir, "custom/ffmpeg", "");
  // With this one directory as the whole PATH, an installed ffmpeg cannot be found by accident.
  ScopedEnv path("PATH", on_path);
  struct Case {
    const char* what;
    // nullopt leaves the variable unset, which is a different case from one that holds blanks.
    std::optional<std::string> ffmpeg_path;
    std::string tool, want;
  } cases[] = {
      {"FFMPEG_PATH wins, trimmed", " \t" + custom + "\n", "ffmpeg", custom},
      {"FFMPEG_PATH naming a directory is ignored", dir.path().string(), "ffmpeg", path_ffmpeg},
      {"FFMPEG_PATH naming nothing is ignored", dir.file("missing"), "ffmpeg", path_ffmpeg},
      {"FFMPEG_PATH blank", "  ", "ffmpeg", path_ffmpeg},
      {"FFMPEG_PATH unset", std::nullopt, "ffmpeg", path_ffmpeg},
      {"FFMPEG_PATH is not for ffprobe", custom, "ffprobe", path_ffprobe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env("FFMPEG_PATH", c.ffmpeg_path);
    auto got = resolveToolPath(c.tool);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ResolveToolPathTest, SearchPathSkipsWhatCannotRun) {
  TempDir dir;
  dir.Write("plain/ffmpeg", "not executable");
  std::filesystem::create_directories(dir.path() / "dirs/ffmpeg");
  std::string real = WriteScript(dir, "good/ffmpeg", "");
  WriteScript(dir, "ffmpeg", "");  // reachable only through the relative entry
  ScopedEnv no_override("FFMPEG_PATH", std::nullopt);
  // The leading colon makes an empty entry, which by custom means the current directory, just as
  // "." does. Both would reach the script in `dir`, and the next two entries hold a file without
  // execute permission and a directory named ffmpeg. The search must pass over all four and end at
  // "good".
  ScopedEnv path("PATH", ":.:" + dir.file("plain") + ":" + dir.file("dirs") + ":" + dir.file("good"));
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto got = resolveToolPath("ffmpeg");
  // Goes back before the first assertion: a failed ASSERT returns from the test at once and would
  // leave later tests in a directory that has been deleted.
  std::filesystem::current_path(old);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, real);
}

TEST(ResolveToolPathTest, MissingToolSaysHowToInstallIt) {
  ScopedEnv path("PATH", "/nonexistent");
  auto got = resolveToolPath("qv-no-such-tool");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "qv-no-such-tool not found. Please install it: winget install qv-no-such-tool");

  // A failed lookup must come back as the run's error with its message unchanged and no output.
  auto run = runToolWithFallback(Context::Background(), "qv-no-such-tool", {"-version"});
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), got.error().message());
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_EQ(run.stderr_text, "");
}

TEST(RunToolWithFallbackTest, RunsTheResolvedTool) {
  TempDir dir;
  // printf puts a comma after each argument, so "a b.mp3" is seen to arrive as one. The override
  // works although the test leaves PATH alone.
  std::string fake = WriteScript(dir, "ffmpeg", "printf '%s,' \"$@\"; echo oops >&2; exit 2");
  ScopedEnv env("FFMPEG_PATH", fake);
  auto run = runToolWithFallback(Context::Background(), "ffmpeg", {"-i", "a b.mp3"});
  EXPECT_EQ(run.stdout_text, "-i,a b.mp3,");
  EXPECT_EQ(run.stderr_text, "oops\n");
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "exit status 2");
}

TEST(ToolFileArgTest, KeepsFileNamesFromBeingReadAsProtocols) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"song.mp3", "song.mp3"},
      {"/abs/pipe:0", "/abs/pipe:0"},
      {"dir/concat:a|b.mp3", "dir/concat:a|b.mp3"},
      {"pipe:0", "./pipe:0"},
      {"a:b.mp3", "./a:b.mp3"},
      {"http:x/y.mp3", "./http:x/y.mp3"},
      {"", ""},
  };
  // ffmpeg takes text before a colon as a protocol name. A name is therefore given "./" in front
  // when a colon comes before its first slash: "http:x/y.mp3" has the colon at index 4 and the
  // slash at 6, so it is changed, while "dir/concat:a|b.mp3" is left as it is.
  for (const auto& c : cases) EXPECT_EQ(toolFileArg(c.in), c.want) << c.in;
}

TEST(ToolErrorLinesTest, KeepsOnlyTheLastLinesThatCarryTheError) {
  // Each row checks one rule: ffmpeg's banner and stream listing are dropped, a carriage return
  // ends a line as a newline does, blank lines do not count, and at most four lines remain. Of
  // five lines the first is lost, since the cause of a failure usually stands at the end.
  struct Case {
    std::string name, log, quoted;
  } cases[] = {
      {"banner and stream description dropped",
       "ffmpeg version 5.1.9 Copyright (c) 2000-2026\n  built with gcc 12\n  configuration: --enable-x\n"
       "  libavutil      57. 28.100\nInput #0, wav, from 'in.wav':\n  Duration: 00:00:01.00\n"
       "  Stream #0:0: Audio: pcm_s16le\nStream mapping:\n  Stream #0:0 -> #0:0 (pcm_s16le -> mp3)\n"
       "Press [q] to stop, [?] for help\nOutput #0, mp3, to 'out.mp3':\n    encoder: Lavf59\n"
       "[mp3 @ 0x55] Error writing trailer of out.mp3: No space left on device\n",
       "[mp3 @ 0x55] Error writing trailer of out.mp3: No space left on device"},
      {"progress lines ended by carriage returns",
       "size=      10kB time=00:00:01.00\rsize=      20kB time=00:00:02.00\r\nConversion failed!\n",
       "Conversion failed!"},
      {"only the last four", "one\ntwo\nthree\nfour\nfive\n", "two\nthree\nfour\nfive"},
      {"blank lines and trailing blanks", "\n  \nin.mp3: Invalid data found when processing input  \n\n",
       "in.mp3: Invalid data found when processing input"},
      {"nothing said", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toolErrorLines(c.log), c.quoted) << c.name;
}

TEST(FFmpegWriteErrorTest, FindsFailedWritesOnly) {
  // The result is a single line without the blanks around it. In the first row that is the line
  // that gives the reason, not the bare closing error after it. nullopt means that the log shows
  // no failed write.
  struct Case {
    std::string log;
    std::optional<std::string> found;
  } cases[] = {
      {"[mp3 @ 0x1] Error writing trailer of /o/x.mp3: No space left on device\nError closing file\n",
       "[mp3 @ 0x1] Error writing trailer of /o/x.mp3: No space left on device"},
      {"  av_interleaved_write_frame(): Disk quota exceeded\n",
       "av_interleaved_write_frame(): Disk quota exceeded"},
      {"Error closing file /o/x.opus: Input/output error",
       "Error closing file /o/x.opus: Input/output error"},
      // A damaged frame in the input is read past; it is not a failed write.
      {"[mp3float @ 0x2] Header missing\nError while decoding stream #0:0: Invalid data found\n",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ffmpegWriteError(c.log), c.found) << c.log;
}

}  // namespace
}  // namespace quelvox
