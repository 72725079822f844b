// The pipeline's decisions around the instrumental service.
#include "run/instrumental_decisions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/backend_url.h"
#include "net/backend.h"
#include "support/fake_clock.h"
#include "support/fake_instrumental.h"
#include "support/temp_dir.h"
#include "support/words.h"

namespace quelvox::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

// A configuration that meets the conditions for using the service, so that a test can spoil one of
// them at a time. An empty base URL stands for the default server.
CLIConfig Remote(const std::string& base_url = "") {
  CLIConfig cfg;
  cfg.provider = "quelvox";
  cfg.effect = "instrumental";
  cfg.quelvox_api_base_url = base_url;
  return cfg;
}

TEST(InstrumentalSourceTest, OnlyTheBackendWithTheInstrumentalEffectUsesTheService) {
  TempDir dir;
  std::string small = dir.Write("small.mp3", "abc");
  std::string big = dir.file("big.mp3");
  { std::ofstream(big) << "x"; }
  // One byte past the limit, made by resizing so that no large content has to be written; the file
  // below sits exactly on the limit and must still be accepted.
  fs::resize_file(big, kMaxInstrumentalSourceBytes + 1);
  std::string at_limit = dir.file("limit.mp3");
  { std::ofstream(at_limit) << "x"; }
  fs::resize_file(at_limit, kMaxInstrumentalSourceBytes);

  struct Case {
    std::string name;
    // Applied to a fresh configuration for each case, so changes do not carry over.
    std::function<void(CLIConfig&)> change;
    std::string input;
    bool preloaded;
    bool use;
    // Filled only when the service would have been used but for the size of the source; when it
    // simply doesn't apply, the reason stays empty.
    std::string reason;
  };
  // The "other provider" case uses the oversized file on purpose: its empty reason shows that the
  // provider rules the service out before size matters. In the "manifest" case the list is empty
  // but the pointer is set, and that is enough.
  for (const Case& c : std::vector<Case>{
           {"backend", [](CLIConfig&) {}, small, false, true, ""},
           {"at the limit", [](CLIConfig&) {}, at_limit, false, true, ""},
           {"missing input counts as small", [](CLIConfig&) {}, dir.file("none.mp3"), false, true, ""},
           {"too large", [](CLIConfig&) {}, big, false, false, "source-too-large"},
           {"other provider", [](CLIConfig& c) { c.provider = "elevenlabs"; }, big, false, false, ""},
           {"other effect", [](CLIConfig& c) { c.effect = "beep"; }, small, false, false, ""},
           {"manifest",
            [](CLIConfig& c) { c.instrumental_pieces = std::make_shared<std::vector<InstrumentalPiece>>(); },
            small, false, false, ""},
           {"dry run", [](CLIConfig& c) { c.dry_run = true; }, small, false, false, ""},
           {"transcript file", [](CLIConfig&) {}, small, true, false, ""},
       }) {
    CLIConfig cfg = Remote();
    c.change(cfg);
    InstrumentalSource got = instrumentalSource(cfg, c.input, c.preloaded);
    EXPECT_EQ(got.use_service, c.use) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
}

TEST(InstrumentalUploadScopeTest, NamesTheServerAndTheKey) {
  std::string scope = instrumentalUploadScope(Remote("https://b.example"), "k1");
  EXPECT_EQ(scope.size(), 64u);
  // Trailing slashes do not count, so the same server written differently keeps its scope, while
  // another host or another key changes it.
  EXPECT_EQ(instrumentalUploadScope(Remote("https://b.example///"), "k1"), scope);
  EXPECT_NE(instrumentalUploadScope(Remote("https://c.example"), "k1"), scope);
  EXPECT_NE(instrumentalUploadScope(Remote("https://b.example"), "k2"), scope);
  // The zero byte keeps "server + key" from running together.
  EXPECT_NE(instrumentalUploadScope(Remote("https://b.example/k"), "1"), scope);
  // An unset base URL and the default one spelled out are the same server, so they must share a
  // scope.
  EXPECT_EQ(instrumentalUploadScope(Remote(""), "k1"),
            instrumentalUploadScope(Remote(std::string(kDefaultQuelvoxAPIBaseURL)), "k1"));
}

TEST(InstrumentalTranscriptionFailureTest, ClassesARepeatedTranscriptionsError) {
  // Wraps the backend's error once more, so the classifier has to look through the chain rather
  // than at the outermost error.
  auto backend = [](int status, std::string error, std::string code) {
    return Wrap(quelvoxBackendError(status, std::move(error), std::move(code), "m").ToError(),
                "transcribing");
  };
  struct Case {
    Error err;
    std::string reason;
  };
  // The backend's code can outweigh the usual sense of a status: a 429 with DAILY_SONG_LIMIT
  // counts as missing credits, not as a passing rate limit. The flag in Cancelled separates a
  // passed deadline, which is "timeout", from a plain cancellation, which falls to the general
  // "preparation_failed" along with whatever has no class of its own.
  for (const Case& c : std::vector<Case>{
           {backend(413, "FILE_TOO_LARGE", ""), "source-too-large"},
           {backend(402, "", "INSUFFICIENT_CREDITS"), "insufficient-credits"},
           {backend(429, "", "DAILY_SONG_LIMIT"), "insufficient-credits"},
           {backend(401, "unauthorized", ""), "not-eligible"},
           {Error::Typed("forbidden", HTTPStatus(403)), "not-eligible"},
           {Wrap(Error::Typed("context deadline exceeded", Cancelled(true)), "upload"), "timeout"},
           {Error::Typed("context canceled", Cancelled(false)), "preparation_failed"},
           {backend(500, "", "SONG_TOO_LONG"), "preparation_failed"},
           {Error("ffmpeg failed"), "preparation_failed"},
       }) {
    EXPECT_EQ(instrumentalTranscriptionFailure(c.err), c.reason) << c.err.message();
  }
}

TEST(CheckInstrumentalEstimateTest, NoEstimateIsPreflightFailedWithoutARequest) {
  FakeInstrumentalService service;
  TempDir dir;
  // Plain text under an audio name: no duration can be read from it, so there is nothing to base
  // an estimate on.
  std::string song = dir.Write("song.mp3", "not audio");
  CLIConfig cfg = Remote(service.url());
  EXPECT_EQ(checkInstrumentalEstimate(Context::Background(), cfg, "k", song, "hash",
                                      {testing::InstrumentalWord(1, 2)}),
            "preflight_failed");  // no duration
  // The configuration points at the fake service, so a request sent in spite of the missing
  // duration would be counted here.
  EXPECT_EQ(service.server().request_count(), 0u);
}

// Runs prepareBatchInstrumental against the fake service with a fake clock and a constant random
// source, so that polling takes no real time and the waits can be summed exactly. Temporary files
// are steered into a directory of the fixture's own, where a test can see what was left behind.
class PrepareBatchTest : public ::testing::Test {
 protected:
  // Has to happen before Prepare, since the download directory is created under TMPDIR.
  void SetUp() override { tmp_env_.emplace("TMPDIR", tmp_.path().string()); }

  InstrumentalPreparation Prepare(const CLIConfig& cfg, const std::string& upload, std::vector<Word> words) {
    InstrumentalSeams seams;
    seams.clock = &clock_;
    // Always zero, which removes chance from the delays and lets a test expect an exact total.
    seams.random = [](int64_t) { return int64_t{0}; };
    return prepareBatchInstrumental(
        Context::Background(), cfg, "k", upload, [this] { ++started_; }, {}, words,
        {[this](std::string_view stage, int current, int total) {
          // Other stages are ignored; only the waiting reports are kept, in the order they arrive.
          if (stage == "instrumental_waiting") waiting_.push_back({current, total});
        }},
        seams);
  }
  // Names of everything directly inside the temporary directory; empty means that the cleanup left
  // nothing.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().filename().string());
    return out;
  }

  FakeInstrumentalService service_;
  FakeClock clock_;
  TempDir tmp_;
  // Optional because it can be set only once the directory's path is known. Declared after tmp_,
  // it is destroyed first, so TMPDIR is restored before the directory goes away.
  std::optional<ScopedEnv> tmp_env_;
  // Counts calls of the start callback, which must stay at zero when no job is asked for.
  int started_ = 0;
  std::vector<std::pair<int, int>> waiting_;
};

TEST_F(PrepareBatchTest, NothingToAskForSendsNothing) {
  struct Case {
    std::string name;
    CLIConfig cfg;
    std::string upload;
    std::vector<Word> words;
    std::string reason;
  };
  CLIConfig other = Remote(service_.url());
  other.provider = "elevenlabs";
  // A word marked "mute" needs no piece, so the first case is no failure and has an empty reason.
  // The other two do have a word to replace and must say why it cannot be done: the wrong
  // provider, or an empty upload id.
  for (const Case& c : std::vector<Case>{
           {"no instrumental words",
            Remote(service_.url()),
            "u",
            {testing::InstrumentalWord(1, 2, "mute")},
            ""},
           {"other provider", other, "u", {testing::InstrumentalWord(1, 2)}, "requires_quelvox_provider"},
           {"no upload", Remote(service_.url()), "", {testing::InstrumentalWord(1, 2)}, "stale-upload"},
       }) {
    InstrumentalPreparation prep = Prepare(c.cfg, c.upload, c.words);
    EXPECT_EQ(prep.reason, c.reason) << c.name;
    EXPECT_TRUE(prep.pieces.empty()) << c.name;
    // The cleanup may be unset when nothing was created, so it is tested before the call.
    if (prep.cleanup) prep.cleanup();
  }
  // Checked after the loop because the counters add up over all the cases: a single start or
  // request in any of them would show.
  EXPECT_EQ(started_, 0);
  EXPECT_EQ(service_.server().request_count(), 0u);
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(PrepareBatchTest, DownloadsIntoItsOwnDirectoryThatTheCleanupRemoves) {
  // One unfinished answer before the result makes the wait visible: progress is reported as 0 of
  // 1, then 1 of 1.
  service_.SetPendingAnswers(1);
  service_.AddPiece(0, 4, 0.5, 3.5, "RIFF-piece");
  // The slash at the end of the base URL must not spoil the request paths.
  InstrumentalPreparation prep =
      Prepare(Remote(service_.url() + "/"), "up-9", {testing::InstrumentalWord(1, 2)});
  EXPECT_EQ(prep.reason, "");
  EXPECT_EQ(started_, 1);
  ASSERT_EQ(prep.pieces.size(), 1u);
  // The directory is found through the piece's own file, then checked to lie directly under TMPDIR
  // with the expected prefix.
  fs::path dir = fs::path(prep.pieces[0].file).parent_path();
  EXPECT_EQ(dir.parent_path(), tmp_.path());
  EXPECT_THAT(dir.filename().string(), ::testing::StartsWith("quelvox-instrumental-"));
  EXPECT_EQ(waiting_, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}}));
  ASSERT_TRUE(prep.cleanup);
  // The downloaded piece lives until this call, so a caller must be done with the files before
  // making it.
  prep.cleanup();
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(PrepareBatchTest, AJobStillRunningAfterFortyNineMinutesIsPending) {
  // With -1 the job never finishes, so only the time limit can end the polling.
  service_.SetPendingAnswers(-1);
  InstrumentalPreparation prep = Prepare(Remote(service_.url()), "up-9", {testing::InstrumentalWord(1, 2)});
  EXPECT_EQ(prep.reason, "instrumental_pending");
  // Adds up the sleeps asked of the fake clock, whatever the single intervals are. The total must
  // be exactly 49 * 60 = 2940 seconds, so a last sleep that overshoots the limit would fail here.
  std::chrono::nanoseconds waited{0};
  for (auto s : clock_.sleeps()) waited += s;
  EXPECT_EQ(waited, std::chrono::seconds(2940));
  // Giving up on the job still hands back a cleanup, and the caller has to run it in this case
  // too.
  ASSERT_TRUE(prep.cleanup);
  prep.cleanup();
  EXPECT_THAT(Leftovers(), IsEmpty());
}

}  // namespace
}  // namespace quelvox::testing
