#include "base/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace quelvox {
namespace {

using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;

namespace fs = std::filesystem;

// Gives 0 when the error holds no OSError, so a comparison with a real errno fails cleanly instead
// of reading through a null pointer.
int errOf(const Error& e) {
  const auto* os = e.find<OSError>();
  return os ? os->err : 0;
}

TEST(ReadFileTest, ReadsBytesAndReportsMissingFilesAndDirectories) {
  TempDir dir;
  // The explicit length keeps the NUL inside the data; built from the literal alone, the string
  // would end after "a".
  std::string data("a\0b\n", 4);
  auto text = ReadFile(dir.Write("f", data));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, data);

  auto missing = ReadFile(dir.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.file("nope") + ": No such file or directory");
  EXPECT_EQ(errOf(missing.error()), ENOENT);

  // A directory can be opened for reading, and only the read itself fails, which is why the
  // message starts with "read" and not "open".
  auto directory = ReadFile(dir.path().string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir.path().string() + ": Is a directory");
  EXPECT_EQ(errOf(directory.error()), EISDIR);
}

TEST(ReadFileTest, SizeCapRefusesLargerFilesAndEndlessDevices) {
  TempDir dir;
  std::string path = dir.Write("f", std::string(100, 'x'));
  // The cap is inclusive: 100 bytes pass with a cap of 100 and are refused with 99. On failure the
  // fallback "?" would have size 1, so the check can't pass by accident.
  EXPECT_EQ(ReadFile(path, 100).value_or("?").size(), 100u);
  auto over = ReadFile(path, 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "read " + path + ": File too large");
  EXPECT_EQ(errOf(over.error()), EFBIG);

  // A device reports no size and never ends: the cap must stop the read.
  auto endless = ReadFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(endless);
  EXPECT_EQ(errOf(endless.error()), EFBIG);
}

// A user's file that is not a regular file is refused before anything waits on it: a FIFO
// without a writer would block the open and the read for good.
TEST(ReadUserFileTest, ReadsRegularFilesAndRefusesOthersWithoutBlocking) {
  TempDir dir;
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir.file("link");
  fs::create_symlink(fifo, link);
  for (const std::string& path : {fifo, link, std::string("/dev/null")}) {
    auto text = ReadUserFile(path);
    ASSERT_FALSE(text) << path;
    EXPECT_EQ(text.error().message(), "read " + path + ": not a regular file");
    EXPECT_TRUE(text.error().has<NotRegularFile>());
  }
  EXPECT_EQ(NotRegularFileText("--allowlist", fifo), "--allowlist " + fifo + ": not a regular file");

  // Everything else reads as ReadFile does.
  EXPECT_EQ(ReadUserFile(dir.Write("f", "words\n")).value_or("?"), "words\n");
  EXPECT_EQ(errOf(ReadUserFile(dir.file("nope")).error()), ENOENT);
  EXPECT_EQ(errOf(ReadUserFile(dir.path().string()).error()), EISDIR);
  EXPECT_EQ(errOf(ReadUserFile(dir.Write("g", "12345"), 4).error()), EFBIG);
}

TEST(WriteAllTest, ReportsTheFailingWriteWithThePathGiven) {
  // This device opens normally and then fails writes with ENOSPC. The message must show the third
  // argument, not the path that was opened.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto st = WriteAll(fd, "data", "the-file");
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write the-file: No space left on device");
  EXPECT_EQ(errOf(st.error()), ENOSPC);
}

TEST(SysErrorTest, WritesTheReasonInEitherCase) {
  EXPECT_EQ(SysError("remove", "/x", ENOENT, ReasonCase::kLower).message(),
            "remove /x: no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "Permission denied");
  EXPECT_EQ(ErrnoText(EACCES, ReasonCase::kLower), "permission denied");
}

TEST(MakeDirsTest, CreatesMissingParentsWithModeAndAcceptsExistingDirectories) {
  TempDir dir;
  // The umask is fixed so that the resulting mode is predictable: 0750 has none of the bits in
  // 022, so 0750 & ~022 is still 0750.
  mode_t old_umask = ::umask(022);
  std::string leaf = dir.file("a/b/c");
  // The first round creates a, a/b and a/b/c, the second finds them all in place, and the third
  // adds a trailing slash; each must succeed.
  for (const std::string& path : {leaf, leaf, leaf + "/"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(MakeDirs(path, 0750));
  }
  ::umask(old_umask);
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.file(d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 0777, 0750u) << d;
  }
}

TEST(MakeDirsTest, FailsOnAFileInTheWay) {
  TempDir dir;
  std::string file = dir.Write("file", "x");
  // The file as the directory itself and as one of its parents.
  for (const std::string& path : {file, file + "/sub/leaf"}) {
    SCOPED_TRACE(path);
    auto st = MakeDirs(path, 0755);
    ASSERT_FALSE(st);
    // Also for file/sub/leaf the message names the file, the component that blocks the way, and
    // not the full path asked for.
    EXPECT_EQ(st.error().message(), "mkdir " + file + ": Not a directory");
  }
  EXPECT_EQ(testing::ReadFile(file), "x");

  // A symbolic link that leads nowhere is in the way too, and the reason can be in lower case.
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  // The link itself occupies the name, so the reason is "file exists", even though following the
  // link finds nothing.
  auto st = MakeDirs(dir.file("dangling"), 0755, ReasonCase::kLower);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + dir.file("dangling") + ": file exists");
}

class FindExecutableTest : public ::testing::Test {
 protected:
  // The mode is set by chmod after the write because chmod isn't subject to the umask, so the file
  // gets exactly these bits.
  std::string Program(const std::string& rel, mode_t mode) {
    std::string path = dir_.Write(rel, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
    return path;
  }
  TempDir dir_;
};

TEST_F(FindExecutableTest, TakesTheFirstAbsoluteEntryWithAnExecutableRegularFile) {
  Program("noexec/tool", 0644);
  fs::create_directories(dir_.file("isdir/tool"));
  std::string want = Program("good/tool", 0755);
  Program("later/tool", 0755);
  // Run from a directory whose "rel" subdirectory also holds the tool: both the empty entry and
  // the relative one would find a program there.
  Program("tool", 0755);
  Program("rel/tool", 0755);
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir_.path());
  // Walking the list: empty entries and the relative rel and ./rel are passed over, noexec/tool
  // lacks the execute bits, isdir/tool is a directory, and good/tool is the first match.
  // later/tool would qualify too but comes after it.
  ScopedEnv path("PATH", ":rel:" + dir_.file("noexec") + "::" + dir_.file("isdir") +
                             ":./rel:" + dir_.file("good") + ":" + dir_.file("later"));
  auto found = FindExecutable("tool");
  // Go back before the assertions: ASSERT_TRUE returns from the test on failure and would leave
  // later tests in this directory.
  fs::current_path(old_cwd);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, want);
}

TEST_F(FindExecutableTest, ReportsAMissingProgramAsGoDoes) {
  Program("rel/tool", 0755);
  // Three values share one message: a list with a directory that was never created and a relative
  // entry, no value, and an empty string.
  for (std::optional<std::string> value : {std::optional<std::string>(dir_.file("empty") + ":rel"),
                                           std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv path("PATH", value);
    auto found = FindExecutable("tool");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), R"(exec: "tool": executable file not found in $PATH)");
  }
}

// A reader that opens the pipe before any writer waits for one, reads what it writes, and sees the
// end only once it closed the pipe; without a writer, it gives up when its context ends.
TEST(ReadPipeTest, WaitsForALateWriterAndEndsAtItsClose) {
  Result<std::string> pipe = MakePrivatePipe("quelvox-test-pipe-", "p");
  ASSERT_TRUE(pipe) << pipe.error().message();
  Result<int> fd = OpenPipeReader(*pipe);
  ASSERT_TRUE(fd) << fd.error().message();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Result<int> w = OpenPipeWriter(Context::Background(), *pipe);
    ASSERT_TRUE(w);
    EXPECT_TRUE(WriteAll(*w, "abcdef", *pipe));
    ::close(*w);
  });
  char buf[16] = {};
  // Starts while no writer is there yet and has to wait through the writer's 50 ms delay. The
  // returned count gives the length, 6 of the 16 bytes here.
  Result<size_t> got = ReadPipe(Context::Background(), *fd, *pipe, buf, sizeof buf);
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(buf, *got), "abcdef");
  // The join above guarantees that the writer has closed its end, so this read reports 0, the end
  // of the data, rather than waiting.
  got = ReadPipe(Context::Background(), *fd, *pipe, buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  ::close(*fd);
  RemovePrivatePipe(*pipe);

  pipe = MakePrivatePipe("quelvox-test-pipe-", "p");
  ASSERT_TRUE(pipe);
  fd = OpenPipeReader(*pipe);
  ASSERT_TRUE(fd);
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  // No writer ever opens this second pipe. The cancelled context must come back as an error,
  // because a count of 0 would look like a normal end.
  got = ReadPipe(ended, *fd, *pipe, buf, sizeof buf);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().has<Cancelled>());
  ::close(*fd);
  RemovePrivatePipe(*pipe);
  // Removing the pipe takes its enclosing directory away as well.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*pipe).parent_path()));
}

// A writer may run a mebibyte ahead of its reader (where the system allows pipes that large), so
// that neither waits on the other's every pause.
TEST(ReadPipeTest, APipeHoldsAMebibyte) {
  std::ifstream max_size("/proc/sys/fs/pipe-max-size");
  long allowed = 0;
  if (!(max_size >> allowed) || allowed < kPipeBytes) GTEST_SKIP() << "pipes are limited to " << allowed;
  Result<std::string> pipe = MakePrivatePipe("quelvox-test-pipe-", "p");
  ASSERT_TRUE(pipe) << pipe.error().message();
  Result<int> r = OpenPipeReader(*pipe);
  ASSERT_TRUE(r) << r.error().message();
  Result<int> w = OpenPipeWriter(Context::Background(), *pipe);
  ASSERT_TRUE(w) << w.error().message();
  std::string block(kPipeBytes, 'x');
  EXPECT_EQ(::write(*w, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  ::close(*w);
  ::close(*r);
  RemovePrivatePipe(*pipe);
}

}  // namespace
}  // namespace quelvox
