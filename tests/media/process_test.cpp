/*
 * Checks how child processes are run: runCommand collects both output streams, and streamCommand
 * hands output to callbacks while the child is still running. Both return a result whose error
 * tells a failed start, a bad exit and a cancelled context apart, by its message and by a typed
 * cause. Most children are small shell scripts with known output; two tests run the real ffmpeg.
 * The tests of cancelling and of a killed parent learn a process id from the child's output and
 * then watch /proc, so they need Linux.
 */
#include "media/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace quelvox {
namespace {

using ::testing::ElementsAre;

// Whether `pid` has ended (gone, or a zombie nobody reaped yet), waiting up to five seconds.
bool EventuallyGone(pid_t pid) {
  // 500 rounds of 10 ms make up the five seconds.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses.
    // Searching for the last ')' finds the end of the name, and the state letter stands two
    // characters on: in "12 (a) b) Z 1" that is the Z.
    auto close_paren = line.rfind(')');
    if (close_paren != std::string::npos && line.substr(close_paren + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RunCommandTest, CapturesBothStreamsSeparately) {
  // The write to stderr falls between two writes to stdout, yet the two parts of stdout must join
  // up without it.
  auto r = runCommand(Context::Background(), "/bin/sh", {"-c", "printf out; printf err >&2; printf more"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.stdout_text, "outmore");
  EXPECT_EQ(r.stderr_text, "err");
}

TEST(RunCommandTest, ReportsHowTheChildEnded) {
  // The two ways to end exclude each other: a normal exit leaves signal at 0, and a death by
  // signal leaves exit_code at -1. Output written before the end is kept either way.
  struct Case {
    std::string script, message;
    int exit_code, signal;
  } cases[] = {
      {"echo partial; echo why >&2; exit 3", "exit status 3", 3, 0},
      {"echo partial; echo why >&2; kill -TERM $$", "signal: terminated", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = runCommand(Context::Background(), "/bin/sh", {"-c", c.script});
    EXPECT_EQ(r.stdout_text, "partial\n");
    EXPECT_EQ(r.stderr_text, "why\n");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.message);
    auto* exit = r.error->find<ProcessExit>();
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exit_code, c.exit_code);
    EXPECT_EQ(exit->signal, c.signal);
  }
}

TEST(RunCommandTest, PassesArgumentsVerbatimWithoutAShell) {
  // A bare program name is looked up in PATH.
  auto r = runCommand(Context::Background(), "printf",
                      {"[%s]", "two words", "$HOME", "'q'", "a;b", "", "*", "-i"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.stdout_text, "[two words][$HOME]['q'][a;b][][*][-i]");
}

TEST(RunCommandTest, ReportsStartFailures) {
  testing::TempDir dir;
  std::string not_executable = dir.Write("tool", "#!/bin/sh\n");
  // A path with a slash is executed directly and reports the system's reason; a bare name fails
  // earlier, in the PATH search, with a message of its own.
  struct Case {
    std::string exe, message;
  } cases[] = {
      {"/nonexistent/tool", "fork/exec /nonexistent/tool: no such file or directory"},
      {not_executable, "fork/exec " + not_executable + ": permission denied"},
      {dir.path().string(), "fork/exec " + dir.path().string() + ": permission denied"},
      {"qv-no-such-program", "exec: \"qv-no-such-program\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    auto r = runCommand(Context::Background(), c.exe, {});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.message);
    // No program ran, so there is no exit status to report; this is how callers tell a failed
    // start from a failed run.
    EXPECT_EQ(r.error->find<ProcessExit>(), nullptr);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "");
  }
}

TEST(RunCommandTest, GivesTheChildAnEmptyStandardInput) {
  // A child that reads standard input must not wait for the terminal.
  auto r = runCommand(Context::Background(), "/bin/cat", {});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.stdout_text, "");
}

TEST(RunCommandTest, DrainsLargeOutputOnBothStreams) {
  // Both amounts far exceed what a pipe usually holds, 64 KiB on Linux. A parent that read stdout
  // to its end before touching stderr would wait forever, because the child blocks on stderr
  // first. The last 5 bytes bring stderr to 1000005.
  auto r =
      runCommand(Context::Background(), "/bin/sh",
                 {"-c", "head -c 1000000 /dev/zero >&2; head -c 3000000 /dev/zero; head -c 5 /dev/zero >&2"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.stdout_text.size(), 3000000u);
  EXPECT_EQ(r.stderr_text.size(), 1000005u);
}

TEST(RunCommandTest, CancelKillsTheWholeProcessGroup) {
  Context ctx = Context::Background().WithCancel();
  pid_t grandchild = 0;
  OutputHandlers h;
  // Cancels from inside the callback, at a moment when the grandchild surely exists because its id
  // has just been printed.
  h.stdout_line = [&](std::string_view line) {
    grandchild = std::stoi(std::string(line));
    ctx.Cancel();
  };
  auto start = std::chrono::steady_clock::now();
  // The shell starts the sleep in the background and waits for it. Killing the shell alone would
  // leave the sleep running, which is what the last check would notice.
  auto r = streamCommand(ctx, "/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, h);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "context canceled");
  EXPECT_NE(r.error->find<Cancelled>(), nullptr);
  // Still 0 if the callback never ran, in which case there would be no process to watch.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(EventuallyGone(grandchild));
}

TEST(RunCommandTest, DeadlineEndsTheRun) {
  auto ctx = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  auto r = runCommand(ctx, "/bin/sleep", {"30"});
  ASSERT_TRUE(r.error);
  auto* cancelled = r.error->find<Cancelled>();
  ASSERT_NE(cancelled, nullptr);
  // The flag separates a deadline that passed from a call to Cancel; both arrive as Cancelled.
  EXPECT_TRUE(cancelled->deadline_exceeded);
}

TEST(RunCommandTest, EndedContextStartsNothing) {
  testing::TempDir dir;
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  // The file would be the trace of a child that ran in spite of the context having ended
  // beforehand.
  auto r = runCommand(ctx, "/bin/sh", {"-c", "touch " + dir.file("ran")});
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find<Cancelled>(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

TEST(RunCommandTest, ChildDoesNotOutliveQuelvox) {
  // The pipe carries the id of the sleeping process from the forked copy back to the test, which
  // has no other way to learn it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t quelvox = fork();
  ASSERT_GE(quelvox, 0);
  if (quelvox == 0) {
    // Stands in for a quelvox process that is killed while ffmpeg runs.
    close(fds[0]);
    OutputHandlers h;
    h.stdout_line = [&](std::string_view line) {
      std::string msg = std::string(line) + "\n";
      if (write(fds[1], msg.data(), msg.size()) < 0) _exit(1);
    };
    // `exec` replaces the shell but keeps its process id, so the id printed by `echo $$` is that
    // of the sleep.
    streamCommand(Context::Background(), "/bin/sh", {"-c", "echo $$; exec sleep 30"}, h);
    // _exit leaves the forked copy at once, without going on to run the remaining tests or the
    // exit handlers of the test program.
    _exit(0);
  }
  // With its own write end still open, the test could never see the end of the pipe, and the loop
  // below would hang if the copy died before printing a line.
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  // SIGKILL cannot be caught, so the killed process gets no chance to stop its child itself.
  kill(quelvox, SIGKILL);
  waitpid(quelvox, nullptr, 0);
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(EventuallyGone(std::stoi(line)));
}

TEST(StreamCommandTest, HandsOverLinesAsTheyArrive) {
  std::vector<std::string> out, err;
  OutputHandlers h;
  h.stdout_line = [&](std::string_view l) { out.emplace_back(l); };
  h.stderr_line = [&](std::string_view l) { err.emplace_back(l); };
  // A newline, a CR LF pair and a lone carriage return each end one line, so "c\rd" arrives as "c"
  // and "d". The empty line is kept, and the unfinished "e" is handed over when the stream ends.
  auto r = streamCommand(Context::Background(), "/bin/sh",
                         {"-c", "printf 'a\\nb\\r\\nc\\rd\\n\\ne'; printf 'x\\ny' >&2"}, h);
  EXPECT_TRUE(r.ok());
  EXPECT_THAT(out, ElementsAre("a", "b", "c", "d", "", "e"));
  EXPECT_THAT(err, ElementsAre("x", "y"));
  EXPECT_EQ(r.stdout_text, "") << "stdout goes to the handler only";
  EXPECT_EQ(r.stderr_text, "x\ny") << "stderr is always kept for error messages";
}

TEST(StreamCommandTest, FollowsFFmpegProgress) {
  std::vector<std::string> progress;
  OutputHandlers h;
  h.stdout_line = [&](std::string_view l) { progress.emplace_back(l); };
  auto r = streamCommand(Context::Background(), "ffmpeg",
                         {"-hide_banner", "-nostdin", "-nostats", "-progress", "pipe:1", "-f", "lavfi", "-i",
                          "sine=d=2", "-f", "null", "-"},
                         h);
  ASSERT_TRUE(r.ok()) << r.stderr_text;
  ASSERT_FALSE(progress.empty());
  // ffmpeg closes its last progress report with this line, so finding it at the back shows that
  // nothing was lost at the end.
  EXPECT_EQ(progress.back(), "progress=end");
  EXPECT_THAT(progress, ::testing::Contains(::testing::StartsWith("out_time_us=")));
}

TEST(StreamCommandTest, HandsOverBinaryOutputWhole) {
  size_t bytes = 0;
  OutputHandlers h;
  h.stdout_data = [&](std::string_view chunk) { bytes += chunk.size(); };
  auto r = streamCommand(Context::Background(), "ffmpeg",
                         {"-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=d=3:sample_rate=22050", "-ac",
                          "1", "-f", "s16le", "pipe:1"},
                         h);
  ASSERT_TRUE(r.ok()) << r.stderr_text;
  // 3 s of mono at 22050 samples per second and 2 bytes per sample make 132300 bytes. Splitting
  // into lines would drop any byte that happens to be a line end.
  EXPECT_EQ(bytes, 3u * 22050 * 2);
  EXPECT_EQ(r.stdout_text, "");
}

}  // namespace
}  // namespace quelvox
