// What a front end reads from `quelvox clean --json`, run from the built binary against fakes on
// 127.0.0.1: the advice of each error event, the percentages of the progress events, and paths it
// can open whatever its working folder.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "support/answers.h"
#include "support/audio.h"
#include "support/fake_assemblyai.h"
#include "support/fake_server.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quelvox::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class EventsTest : public ::testing::Test {
 protected:
  RunResult Run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions opts;
    opts.env = {{"HOME", home_.path().string()},
                {"QUELVOX_PROVIDER", "openai"},
                {"OPENAI_API_KEY", "sk-test"},
                {"OPENAI_BASE_URL", whisper_.url() + "/v1"}};
    for (auto& [k, v] : env) opts.env[k] = v;
    opts.cwd = dir_.path().string();
    args.insert(args.end(), {"--json", "--badwords-file", dir_.Write("bad.txt", "damn\n")});
    return RunQuelvox(args, opts);
  }
  // The error events of a run.
  static std::vector<nlohmann::json> Errors(const RunResult& r) {
    std::vector<nlohmann::json> errors;
    for (const auto& e : Events(r.out)) {
      if (e["event"] == "error") errors.push_back(e);
    }
    return errors;
  }

  TempDir home_, dir_;
  FakeServer whisper_;
};

// An answer that only money mends is billing (4), also when it comes as a 429; it is not retried.
TEST_F(EventsTest, UsedUpQuotaIsBilling) {
  whisper_.Handle(
      "POST", "/v1/audio/transcriptions",
      Reply(429, R"({"error":{"message":"You exceeded your current quota, please check your plan )"
                 R"(and billing details.","type":"insufficient_quota","code":"insufficient_quota"}})"));
  MakeSine(dir_.file("song.mp3"), 2);
  auto r = Run({"clean", "song.mp3"});
  EXPECT_NE(r.exit_code, 0);
  auto errors = Errors(r);
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_EQ(errors[0]["stage"], "billing");
  EXPECT_EQ(errors[0]["code"], 4);
  EXPECT_THAT(errors[0]["error"].get<std::string>(), HasSubstr("exceeded your current quota"));
  EXPECT_EQ(whisper_.request_count(), 1u);
}

// A key AssemblyAI refuses stops the batch with 2, as with every other provider: the files after
// the first are never started.
TEST_F(EventsTest, RefusedAssemblyAIKeyStopsTheBatch) {
  FakeAssemblyAI service;
  service.server().Script("POST", FakeAssemblyAI::kUpload, {Reply(401, R"({"error":"Invalid API key"})")});
  fs::create_directories(dir_.path() / "album");
  for (const char* name : {"album/a.mp3", "album/b.mp3", "album/c.mp3"}) MakeSine(dir_.file(name), 1);
  auto r = Run({"clean", "album"}, {{"QUELVOX_PROVIDER", "assemblyai"},
                                    {"ASSEMBLY_API_KEY", "aai-refused"},
                                    {"ASSEMBLYAI_BASE_URL", service.url()}});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr("transcription auth failure — aborting batch"));
  auto errors = Errors(r);
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_EQ(errors[0]["stage"], "authentication");
  EXPECT_EQ(errors[0]["code"], 2);
  const auto events = Events(r.out);
  EXPECT_EQ(events.back()["event"], "batch_complete");
  EXPECT_EQ(events.back()["failed"], 1);
  EXPECT_EQ(service.Requests(FakeAssemblyAI::kUpload).size(), 1u);
  EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("aai-refused")));
}

// An input that is not audio is code 4 (not "install ffmpeg"), at the stage where ffmpeg first
// read it, with a message for a person.
TEST_F(EventsTest, InputThatIsNotAudioIsCode4) {
  whisper_.Handle("POST", "/v1/audio/transcriptions", Reply(200, kWhisperAnswer));
  std::string noise = dir_.Write("noise.mp3", "this is not audio");
  struct Case {
    std::vector<std::string> extra;
    std::string stage;
  };
  const Case cases[] = {{{}, "preprocessing"}, {{"--no-preprocess"}, "processing"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    std::vector<std::string> args = {"clean", "noise.mp3"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = Run(args);
    EXPECT_NE(r.exit_code, 0);
    auto errors = Errors(r);
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_EQ(errors[0]["stage"], c.stage);
    EXPECT_EQ(errors[0]["code"], 4);
    std::string message = errors[0]["error"];
    EXPECT_THAT(message, StartsWith(noise + " is not audio quelvox can read (ffmpeg: "));
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// Each stage that takes a while tells how far it has come: the percentages of one file and stage
// rise, come about four times a second at most, and end at 100.
TEST_F(EventsTest, PercentagesRiseWhileUploadingAndRendering) {
  whisper_.Handle("POST", "/v1/audio/transcriptions", Reply(200, kWhisperAnswer));
  MakeSine(dir_.file("long.mp3"), 240, 440, 44100, 2, 0.5);
  auto started = std::chrono::steady_clock::now();
  auto r = Run({"clean", "long.mp3", "--effect", "beep"});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::vector<int>> percents;
  for (const auto& e : Events(r.out)) {
    if (!e.contains("percent")) continue;
    EXPECT_EQ(e["event"], "progress");
    EXPECT_EQ(e["index"], 1);
    percents[e["stage"]].push_back(e["percent"]);
  }
  for (const char* stage : {"uploading", "processing"}) {
    SCOPED_TRACE(stage);
    const std::vector<int>& p = percents[stage];
    ASSERT_FALSE(p.empty()) << r.out;
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()) && std::adjacent_find(p.begin(), p.end()) == p.end())
        << ::testing::PrintToString(p);
    EXPECT_GE(p.front(), 0);
    EXPECT_LE(p.back(), 100);
    EXPECT_LE(p.size(), static_cast<size_t>(4 * seconds) + 2);
  }
  // ffmpeg's own reports along the way, then the finished render.
  EXPECT_GE(percents["processing"].size(), 2u);
  EXPECT_EQ(percents["processing"].back(), 100);
  EXPECT_GE(percents["processing"].end()[-2], 1);
}

// The local provider tells the share of the audio it has decoded.
TEST_F(EventsTest, LocalProviderTellsTheShareDecoded) {
  std::vector<SpokenWord> spoken = MakeFliteSpeech(dir_.file("speech.wav"), "well this is fine");
  if (spoken.empty()) GTEST_SKIP() << "flite is not available";
  auto r = Run({"clean", "speech.wav", "--provider", "local"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<int> p;
  for (const auto& e : Events(r.out)) {
    if (e.contains("percent") && e["stage"] == "transcribing") p.push_back(e["percent"]);
  }
  ASSERT_FALSE(p.empty()) << r.out;
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  EXPECT_GE(p.back(), 90);
}

// Paths in events are absolute also when -d and --review are given relative to the working folder.
TEST_F(EventsTest, OutputsAndPagesAreAbsolute) {
  whisper_.Handle("POST", "/v1/audio/transcriptions", Reply(200, kWhisperAnswer));
  fs::create_directories(dir_.path() / "album");
  for (const char* name : {"album/a.mp3", "album/b.mp3"}) MakeSine(dir_.file(name), 3);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> outputs;
  };
  const Case cases[] = {
      {{"clean", "album", "-d", "clean", "-j", "2"},
       {dir_.file("clean/a (clean).mp3"), dir_.file("clean/b (clean).mp3")}},
      {{"clean", "album/a.mp3", "-d", "single"}, {dir_.file("single/a (clean).mp3")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = Run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> outputs;
    for (const auto& e : Events(r.out)) {
      if (e["event"] == "done") outputs.push_back(e["output"]);
    }
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, c.outputs);
    for (const auto& o : outputs) EXPECT_TRUE(fs::exists(o)) << o;
  }

  for (bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "dry run" : "render");
    std::vector<std::string> args = {"clean", "album/a.mp3", "--review", "page.html"};
    if (dry) args.push_back("--dry-run");
    auto r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto events = Events(r.out);
    const nlohmann::json* page = FindEvent(events, "review_page");
    ASSERT_TRUE(page) << r.out;
    EXPECT_EQ((*page)["file"], dir_.file("album/a.mp3"));
    EXPECT_EQ((*page)["page"], dir_.file("page.html"));
    EXPECT_TRUE(fs::exists(dir_.file("page.html")));
  }
}

}  // namespace
}  // namespace quelvox::testing
