// Clean runs of the built binary through the backend provider and the AssemblyAI provider, each
// against its fake on 127.0.0.1 (base URLs pointed there through the environment).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/audio.h"
#include "support/fake_assemblyai.h"
#include "support/fake_backend.h"
#include "support/fake_server.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quelvox::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Collects stage names in the order the events came, duplicates included. Events other than
// "progress" are skipped even when they carry a stage, as the "error" event of a song over the
// limit does.
std::vector<std::string> Stages(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> stages;
  for (const auto& e : events) {
    if (e["event"] == "progress") stages.push_back(e["stage"]);
  }
  return stages;
}

// Every test gets its own HOME, TMPDIR and working folder. Transcripts are cached under HOME, so a
// fresh one keeps an earlier test's transcript from answering in place of the fake service.
class ProvidersTest : public ::testing::Test {
 protected:
  // The caller's variables go in first, so HOME and TMPDIR set after them win and a test cannot
  // point the run outside its temporary folders. The --json flag is what lets tests read r.out
  // through Events().
  RunResult Clean(const std::string& song, std::map<std::string, std::optional<std::string>> env) {
    RunOptions opts;
    opts.env = std::move(env);
    opts.env["HOME"] = home_.path().string();
    opts.env["TMPDIR"] = tmp_.path().string();
    opts.cwd = dir_.path().string();
    return RunQuelvox({"clean", song, "--json", "--badwords-file", dir_.Write("bad.txt", "damn\n")}, opts);
  }
  // The flagged word (1.0 to 1.5 s in both fakes) is silent; the tone around it is kept.
  void ExpectDamnMuted(const std::string& output) {
    // The muted window, 1.05 to 1.45 s, lies 50 ms inside the word at both ends, so the exact
    // shape of the edges does not matter. The second window ends 0.2 s before the word and fails
    // if the whole output went silent.
    auto pcm = DecodePCM(output);
    EXPECT_LT(DBFS(RMS(pcm, 1.05, 1.45, 44100)), -60);
    EXPECT_GT(DBFS(RMS(pcm, 0.2, 0.8, 44100)), -12);
  }

  TempDir home_, dir_, tmp_;
};

TEST_F(ProvidersTest, QuelvoxProviderCleansAFileThroughTheBackend) {
  FakeBackend backend;
  std::string song = dir_.file("song.mp3");
  MakeSine(song, 3);
  auto r = Clean(song, {{"QUELVOX_PROVIDER", "quelvox"},
                        {"QUELVOX_API_KEY", "qv-e2e-secret"},
                        {"QUELVOX_API_BASE_URL", backend.url()},
                        {"QUELVOX_MAX_SONG_MINUTES", std::nullopt}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto events = Events(r.out);
  // This is a reference into events, so the vector has to stay a named local for as long as done
  // is used.
  const auto& done = events.back();
  ASSERT_EQ(done["event"], "done") << r.out;
  EXPECT_EQ(done["flagged_words"][0]["word"], "damn");
  ExpectDamnMuted(dir_.file("song (clean).mp3"));
  EXPECT_THAT(Stages(events), Contains("transcribing"));

  // Exactly one request per step: a skipped step, a repeated upload or a second status poll all
  // fail here.
  for (const char* path : {FakeBackend::kLimits, FakeBackend::kPrepare, FakeBackend::kStorage,
                           FakeBackend::kStart, FakeBackend::kStatus})
    EXPECT_EQ(backend.Requests(path).size(), 1u) << path;
  EXPECT_EQ(backend.Requests(FakeBackend::kPrepare)[0].Header("X-API-Key"), "qv-e2e-secret");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("qv-e2e-secret")));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));  // the intermediate is gone
}

TEST_F(ProvidersTest, SongOverTheLimitFailsAsSongTooLongWithoutUploading) {
  FakeBackend backend;
  std::string song = dir_.file("mix.mp3");
  // 70 seconds is 1:10, just over the 1-minute limit set below. The low rate and single channel
  // keep the input small.
  MakeSilence(song, 70, 8000, 1);
  auto r = Clean(song, {{"QUELVOX_PROVIDER", "quelvox"},
                        {"QUELVOX_API_KEY", "qv-e2e-secret"},
                        {"QUELVOX_API_BASE_URL", backend.url()},
                        {"QUELVOX_MAX_SONG_MINUTES", "1"}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto events = Events(r.out);
  // The error event is searched for because its position among the events is not assumed. The
  // assertion after it must come before the iterator is dereferenced.
  auto error =
      std::find_if(events.begin(), events.end(), [](const auto& e) { return e["event"] == "error"; });
  ASSERT_NE(error, events.end()) << r.out;
  EXPECT_EQ((*error)["stage"], "song_too_long");
  EXPECT_EQ((*error)["code"], 1);
  EXPECT_EQ((*error)["backend_code"], "SONG_TOO_LONG");
  EXPECT_THAT((*error)["error"].get<std::string>(),
              HasSubstr("Too long: 1:10 is over your plan's 1-minute song limit"));
  EXPECT_EQ(backend.server().request_count(), 0u);  // the override needs no limits lookup either
}

TEST_F(ProvidersTest, AssemblyAIProviderCleansAFile) {
  FakeAssemblyAI service;
  service.SetPollAnswers({kAssemblyAICompleted});
  std::string song = dir_.file("song.mp3");
  MakeSine(song, 3);
  auto r = Clean(song, {{"QUELVOX_PROVIDER", "assemblyai"},
                        {"ASSEMBLY_API_KEY", "aai-e2e-secret"},
                        {"ASSEMBLYAI_BASE_URL", service.url()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto events = Events(r.out);
  const auto& done = events.back();
  ASSERT_EQ(done["event"], "done") << r.out;
  EXPECT_EQ(done["flagged_words"][0]["word"], "damn");
  EXPECT_EQ(done["flagged_words"][0]["start"], 1);
  ExpectDamnMuted(dir_.file("song (clean).mp3"));
  // The key is expected as the whole header value, with no scheme word before it. If no upload was
  // made, at(0) throws and the test fails.
  EXPECT_EQ(service.Requests(FakeAssemblyAI::kUpload).at(0).Header("Authorization"), "aai-e2e-secret");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("aai-e2e-secret")));
}

// A word without an end is muted until the next word starts; a word whose end lies far before its
// start cannot be placed, so it is neither counted nor listed as muted, and the user is told.
TEST_F(ProvidersTest, WordsWithBrokenTimesAreRepairedOrNeverReportedAsMuted) {
  FakeServer service;
  // The first "damn" has no end and takes 1.5, the start of "fine". The second would end at 1.0,
  // which is 1.5 s before its start at 2.5, so it is dropped.
  service.Handle("POST", "/v1/speech-to-text",
                 Reply(200, R"({"text":"well damn fine damn","words":[)"
                            R"({"type":"word","text":"well","start":0.2,"end":0.6},)"
                            R"({"type":"word","text":"damn","start":1.0},)"
                            R"({"type":"word","text":"fine","start":1.5,"end":1.9},)"
                            R"({"type":"word","text":"damn","start":2.5,"end":1.0}]})"));
  std::string song = dir_.file("song.mp3");
  MakeSine(song, 3);
  auto r = Clean(song, {{"QUELVOX_PROVIDER", "elevenlabs"},
                        {"ELEVENLABS_API_KEY", "el-e2e-secret"},
                        {"ELEVENLABS_BASE_URL", service.url()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Copied rather than bound by reference, since the vector that Events() returns is gone at the
  // end of this statement.
  const nlohmann::json done = Events(r.out).back();
  ASSERT_EQ(done["event"], "done") << r.out;
  // The text holds "damn" twice, but only the one that could be placed counts.
  EXPECT_EQ(done["words_muted"], 1);
  ASSERT_EQ(done["flagged_words"].size(), 1u) << done.dump();
  EXPECT_EQ(done["flagged_words"][0]["start"], 1.0);
  EXPECT_EQ(done["flagged_words"][0]["end"], 1.5);
  ExpectDamnMuted(dir_.file("song (clean).mp3"));
  EXPECT_THAT(r.err, HasSubstr("warning: word \"damn\" left out of the transcript: it ends at 1.000s, before "
                               "its start at 2.500s"));

  // The cache holds the repaired transcript, not the provider's.
  auto cached = nlohmann::json::parse(
      ReadFile((home_.path() / ".quelvox/cached_files/song.mp3.quelvox.json").string()));
  // Four words came in and three remain. Index 1 is the first "damn", stored with its filled-in
  // end.
  ASSERT_EQ(cached["words"].size(), 3u) << cached.dump();
  EXPECT_EQ(cached["words"][1]["end"], 1.5);
}

}  // namespace
}  // namespace quelvox::testing
