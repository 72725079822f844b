// A batch that a signal or a closed standard error stops, through the built binary: the exit code,
// the events, and nothing half-made left in the output folder or the temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>

#include "support/answers.h"
#include "support/audio.h"
#include "support/fake_server.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quelvox::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Four long songs, cleaned two at a time: the first transcription is answered, so that song
// renders, while every later one hangs, so the other song waits in its upload.
class SignalsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    songs_ = new TempDir;
    for (const char* name : {"1.wav", "2.wav", "3.wav", "4.wav"})
      MakeSine(songs_->file(name), 240, 440, 22050, 1);
  }
  static void TearDownTestSuite() { delete songs_; }

  // Runs the batch in a fresh folder, HOME and TMPDIR, changed by `opts`.
  RunResult RunBatch(RunOptions opts, std::vector<std::string> extra = {}) {
    fs::copy(songs_->path(), dir_.path() / "album");
    FakeServer server;
    server.Script("POST", "/v1/audio/transcriptions", {Reply(200, kWhisperAnswer), server.Hang()});
    opts.env["HOME"] = home_.path().string();
    opts.env["TMPDIR"] = tmp_.path().string();
    opts.env["OPENAI_API_KEY"] = "sk-test";
    opts.env["OPENAI_BASE_URL"] = server.url() + "/v1";
    opts.env["QUELVOX_PROVIDER"] = "openai";
    opts.cwd = dir_.path().string();
    opts.kill_after_ms = 60000;
    std::vector<std::string> args = {"clean", "album",           "-j",
                                     "2",     "--badwords-file", dir_.Write("bad.txt", "damn\n")};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQuelvox(args, opts);
  }

  // Every file in the album that is neither a song nor one of the `finished` outputs.
  std::vector<std::string> LeftBehind(const std::set<std::string>& finished) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_.path() / "album")) {
      std::string name = e.path().filename().string();
      if (fs::exists(songs_->path() / name)) continue;
      if (finished.count(e.path().string()) == 0) left.push_back(name);
    }
    return left;
  }

  static TempDir* songs_;
  TempDir home_, dir_, tmp_;
};

TempDir* SignalsTest::songs_ = nullptr;

// SIGHUP (the terminal closed) ends a batch as SIGINT and SIGTERM do: 128 + the signal, every
// child killed, every temporary file removed, the outputs that were done kept whole.
TEST_F(SignalsTest, EachSignalStopsTheBatchCleanly) {
  struct Case {
    int sig;
    std::string said;
  } cases[] = {{SIGHUP, "hung up"}, {SIGINT, "interrupted"}, {SIGTERM, "terminated"}};
  for (const auto& [sig, said] : cases) {
    SCOPED_TRACE(said);
    RunOptions opts;
    opts.signal = sig;
    opts.signal_when = "\"stage\":\"processing\"";
    opts.signal_delay_ms = 300;  // the encoder has begun its hidden output
    auto r = RunBatch(opts, {"--json"});
    EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: " + said + "\n"));
    std::set<std::string> finished;
    for (const auto& e : Events(r.out)) {
      if (e["event"] == "done") finished.insert(e["output"].get<std::string>());
    }
    // Every file in flight is cancelled, with the stage it was in; none is an error, and the
    // counts add up to the total.
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\"event\":\"error\"")));
    EXPECT_THAT(r.out, HasSubstr("\"event\":\"cancelled\""));
    EXPECT_THAT(r.out, HasSubstr("\"stage\":\"processing\"}"));
    auto last = Events(r.out).back();
    ASSERT_EQ(last["event"], "batch_complete");
    EXPECT_EQ(last["succeeded"].get<int>() + last["failed"].get<int>() + last.value("cancelled", 0) +
                  last.value("not_started", 0),
              last["total"].get<int>());
    EXPECT_EQ(last["failed"], 0);
    EXPECT_THAT(LeftBehind(finished), ::testing::IsEmpty());
    for (const auto& f : finished) EXPECT_NEAR(ProbeStream(f).duration, 240, 0.5) << f;
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "temporary files left behind";
    for (const fs::path& p : {dir_.path() / "album", home_.path() / ".quelvox"}) fs::remove_all(p);
    for (const auto& e : fs::directory_iterator(tmp_.path())) fs::remove_all(e.path());
  }
}

// Whoever read the messages has gone (`quelvox clean ... 2>&1 | head -n 2`): the next message
// raises SIGPIPE, and the batch stops as on a signal, with 128 + SIGPIPE.
TEST_F(SignalsTest, ClosedStandardErrorStopsTheBatchCleanly) {
  RunOptions opts;
  opts.close_stderr_when = "[2/4]";
  auto r = RunBatch(opts);
  EXPECT_EQ(r.exit_code, 128 + SIGPIPE) << r.err;
  // The song that rendered may have finished before its line found no reader.
  std::set<std::string> finished;
  for (const char* name : {"album/1 (clean).mp3", "album/2 (clean).mp3"}) {
    if (fs::exists(dir_.file(name))) finished.insert(dir_.file(name));
  }
  EXPECT_THAT(LeftBehind(finished), ::testing::IsEmpty());
  for (const auto& f : finished) EXPECT_NEAR(ProbeStream(f).duration, 240, 0.5) << f;
  EXPECT_TRUE(fs::is_empty(tmp_.path())) << "temporary files left behind";
}

}  // namespace
}  // namespace quelvox::testing
