// The output side of a run through the built binary: what it refuses before any work (and before
// a paid transcription), names as long as the file system allows, and what a killed run leaves.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>

#include "support/answers.h"
#include "support/audio.h"
#include "support/fake_server.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quelvox::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const char kPath[] = "/v1/audio/transcriptions";

unsigned modeOf(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the last change of `path` (not of what a link leads to) `hours` back.
void age(const fs::path& path, int hours) {
  timespec when{::time(nullptr) - hours * 3600, 0};
  const timespec times[2] = {when, when};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Whether any process has one of `paths`, or a file in one of them, open.
bool heldOpen(const std::vector<fs::path>& paths) {
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      std::string target = fs::read_symlink(fd.path(), link_ec).string();
      for (const fs::path& p : paths) {
        if (!link_ec && target.starts_with(p.string())) return true;
      }
    }
  }
  return false;
}

// A folder that takes no files: read-only for a user, a read-only tmpfs for root (who writes
// anywhere else). Empty why() when it is in place.
class LockedFolder {
 public:
  explicit LockedFolder(const fs::path& path) : path_(path) {
    fs::create_directories(path);
    if (::geteuid() != 0) {
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
      reason_ = "permission denied";
    } else if (::mount("tmpfs", path.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k") == 0) {
      mounted_ = true;
      reason_ = "read-only file system";
    } else {
      why_ = std::string("cannot mount a read-only tmpfs: ") + std::strerror(errno);
    }
  }
  ~LockedFolder() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  const std::string& reason() const { return reason_; }
  const std::string& why() const { return why_; }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string reason_, why_;
};

class OutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Handle("POST", kPath, Reply(200, kWhisperAnswer));
    dir_.Write("bad.txt", "damn\n");
    dir_.Write("w.json", R"([{"word":"damn","start":1.0,"end":1.5,"action":"beep"}])");
  }
  RunOptions Options(const std::string& home = "") {
    RunOptions opts;
    opts.env["HOME"] = home.empty() ? home_.path().string() : home;
    opts.env["TMPDIR"] = tmp_.path().string();
    opts.env["OPENAI_API_KEY"] = "sk-test-secret";
    opts.env["OPENAI_BASE_URL"] = server_.url() + "/v1";
    opts.env["QUELVOX_PROVIDER"] = "openai";
    opts.cwd = dir_.path().string();
    return opts;
  }
  // A tagged MP3, so that the render also rewrites the tags through a temporary file.
  void Song(const std::string& name, double seconds = 3) {
    RunFFmpeg({"-f", "lavfi", "-i", "sine=f=440:d=" + std::to_string(seconds), "-ac", "2", "-metadata",
               "title=Song", "-id3v2_version", "3", "-y", dir_.file(name)});
  }
  std::vector<std::string> CleanArgs(const std::string& input, bool words_file) {
    if (words_file) return {"clean", input, "--words-file", "w.json"};
    return {"clean", input, "--badwords-file", "bad.txt"};
  }

  TempDir home_, dir_, tmp_;
  FakeServer server_;
};

// Every temporary name stays short, so any name that fits the file system can be cleaned; an
// output name that cannot fit is refused before the provider is asked (and paid).
TEST_F(OutputsTest, NamesOfAnyLengthCleanOrAreRefusedBeforeTheProviderIsPaid) {
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "\u66f2";  // 240 bytes
  const std::string ascii(246, 'a');             // 250 bytes with ".mp3"
  struct Case {
    std::string stem;
    std::vector<std::string> extra;
    std::string output;  // "" when the run is refused
  } cases[] = {
      {cjk, {}, cjk + " (clean).mp3"},
      {ascii, {}, ""},
      {ascii, {"--output-suffix", "", "--output-dir", "out"}, "out/" + ascii + ".mp3"},
  };
  for (bool words_file : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.stem.size()) + (words_file ? " words file" : " provider"));
      Song(c.stem + ".mp3");
      std::vector<std::string> args = CleanArgs(c.stem + ".mp3", words_file);
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      size_t asked = server_.request_count();
      RunResult r = RunQuelvox(args, Options());
      if (c.output.empty()) {
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr(" (clean).mp3: file name too long"));
        EXPECT_EQ(server_.request_count(), asked) << "the provider was asked";
      } else {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NEAR(ProbeStream(dir_.file(c.output)).duration, 3, 0.1);
        EXPECT_EQ(server_.request_count(), asked + (words_file ? 0 : 1));
        fs::remove(dir_.file(c.output));
      }
      fs::remove(dir_.file(c.stem + ".mp3"));
      EXPECT_THAT(namesIn(dir_.path()), ::testing::IsSubsetOf({"bad.txt", "w.json", "out"}));
      EXPECT_TRUE(namesIn(tmp_.path()).empty());
    }
  }
}

// What must not be replaced, and folders that take no files, end the run before any work: the
// provider is never asked, and nothing changes on disk.
TEST_F(OutputsTest, UnusableOutputsAreRefusedBeforeAnyWork) {
  Song("song.mp3");
  ::mkfifo(dir_.file("pipe").c_str(), 0600);
  fs::create_directory(dir_.path() / "folder");
  fs::create_symlink("/dev/null", dir_.path() / "null");
  dir_.Write("notes.html", "my notes");
  LockedFolder locked(dir_.path() / "locked");
  LockedFolder locked_home(home_.path() / "locked");
  const std::string not_regular = ", not a regular file";
  struct Case {
    std::vector<std::string> extra;
    std::string home;  // "" for the test's own
    std::string error;
  };
  std::vector<Case> cases = {
      {{"-o", "pipe"}, "", "Error: cannot write pipe: it is a named pipe" + not_regular},
      {{"-o", "folder"}, "", "Error: cannot write folder: it is a directory" + not_regular},
      {{"-o", "null"}, "", "Error: cannot write null: it leads to a character device" + not_regular},
      {{"--review", "pipe"}, "", "Error: cannot write pipe: it is a named pipe" + not_regular},
      {{"--review", "notes.html"},
       "",
       "Error: --review page \"notes.html\" would overwrite a file that is not a quelvox review page"},
      {{"--review", "song (clean).mp3"},
       "",
       "Error: --review page \"song (clean).mp3\" would overwrite the output \"" +
           dir_.file("song (clean).mp3") + "\""},
  };
  if (::geteuid() == 0) {
    ::mknod(dir_.file("device").c_str(), S_IFCHR | 0600, ::makedev(1, 3));
    cases.push_back(
        {{"-o", "device"}, "", "Error: cannot write device: it is a character device" + not_regular});
  }
  if (locked.why().empty()) {
    cases.push_back({{"--output-dir", "locked"},
                     "",
                     "Error: cannot write " + dir_.file("locked") + ": " + locked.reason()});
    cases.push_back({{},
                     (home_.path() / "locked").string(),
                     "Error: cannot write " + (home_.path() / "locked").string() + ": " +
                         locked_home.reason() + ". Transcripts are cached in " +
                         (home_.path() / "locked/.quelvox/cached_files").string()});
  } else {
    std::cout << "[  SKIPPED ] the locked folders: " << locked.why() << "\n";
  }
  for (const Case& c : cases) {
    std::vector<std::string> args = CleanArgs("song.mp3", false);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = RunQuelvox(args, Options(c.home));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.error));
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(fs::is_fifo(dir_.path() / "pipe"));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "folder"));
  EXPECT_EQ(ReadFile(dir_.file("notes.html")), "my notes");
  EXPECT_FALSE(fs::exists(dir_.path() / "song (clean).mp3"));
  EXPECT_TRUE(namesIn(tmp_.path()).empty());

  // Only an earlier page gives its name to the next one.
  for (int run = 0; run < 2; ++run) {
    RunResult r =
        RunQuelvox({"clean", "song.mp3", "--badwords-file", "bad.txt", "--review", "page.html"}, Options());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_THAT(ReadFile(dir_.file("page.html")),
              ::testing::StartsWith("<!-- quelvox review page -->\n<!DOCTYPE html>"));
}

// A kill leaves nothing at the output's name, only private leftovers, and the next run removes
// those of dead runs once they are a day old, and nothing else.
TEST_F(OutputsTest, KilledRunsLeaveNothingAtTheOutputAndTheNextRunClearsWhatTheyLeft) {
  Song("song.mp3");
  MakeSine(dir_.file("long.wav"), 120, 440, 44100, 2, 0.5);
  server_.Handle("POST", kPath, server_.Hang());
  auto left = [](const fs::path& dir, const std::string& start) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(start)) return true;
    }
    return false;
  };
  struct Kill {
    std::string input;
    bool words_file;
    fs::path where;
    std::string leftover, output;
  } kills[] = {
      {"song.mp3", false, tmp_.path(), "quelvox-upload-", "song-radio.mp3"},  // while transcribing
      {"long.wav", true, dir_.path(), ".", "long-radio.mp3"},                 // while rendering
  };
  for (const Kill& k : kills) {
    SCOPED_TRACE(k.input);
    RunOptions opts = Options();
    opts.signal = SIGKILL;
    opts.signal_if = [&] { return left(k.where, k.leftover); };
    std::vector<std::string> args = CleanArgs(k.input, k.words_file);
    args.insert(args.end(), {"--output-suffix", "-radio"});
    RunResult r = RunQuelvox(args, opts);
    EXPECT_EQ(r.exit_code, 128 + SIGKILL) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / k.output)));
  }
  // What is left is the user's audio, readable by the user alone.
  std::vector<fs::path> leftovers;
  for (const fs::path& dir : {tmp_.path(), dir_.path()}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (!name.starts_with("quelvox-") && !name.starts_with(".")) continue;
      EXPECT_EQ(modeOf(e.path()), e.is_directory() ? 0700u : 0600u) << name;
      if (e.is_directory()) {
        for (const auto& inner : fs::directory_iterator(e.path())) {
          EXPECT_EQ(modeOf(inner.path()), 0600u) << inner.path();
        }
      }
      leftovers.push_back(e.path());
    }
  }
  // The children of a killed run die with it, a moment later; only then are the leftovers left.
  for (int i = 0; i < 250 && heldOpen(leftovers); ++i) ::usleep(20000);
  for (const fs::path& p : leftovers) age(p, 48);
  ASSERT_FALSE(leftovers.empty());
  EXPECT_TRUE(left(tmp_.path(), "quelvox-upload-"));
  EXPECT_TRUE(left(dir_.path(), "."));

  // Still in use, or not ours: they stay.
  const std::string recent = dir_.Write(".99999999-0123456789abcdef.quelvox-tmp", "a run's partial output");
  age(recent, 1);
  const std::string mine = tmp_.Write("quelvox-upload-" + std::to_string(::getpid()) + "-Ab12Cd", "");
  age(mine, 48);
  const std::string notes = tmp_.Write("quelvox-notes.txt", "the user's");
  age(notes, 48);

  RunOptions opts = Options();
  RunResult r =
      RunQuelvox({"-v", "clean", "song.mp3", "--words-file", "w.json", "--output-suffix", "-radio"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const fs::path& p : leftovers) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    EXPECT_THAT(r.err, HasSubstr("[cleanup] removed " + p.string() + ", left by a run that ended early"));
  }
  for (const std::string& p : {recent, mine, notes}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_NEAR(ProbeStream(dir_.file("song-radio.mp3")).duration, 3, 0.1);
  EXPECT_FALSE(fs::exists(dir_.path() / "2 - song-radio.mp3"));
}

}  // namespace
}  // namespace quelvox::testing
