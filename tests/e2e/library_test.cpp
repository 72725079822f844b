// Re-runs over a music folder: outputs that are up to date are left alone, only new or changed
// songs are rendered, literal names never pile up numbered copies, and --keep-tree mirrors the
// folder tree. Against a fake transcription server on 127.0.0.1 that counts requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

// What a run did to each file: "done", "skipped" or "error", by base name.
std::map<std::string, std::string> Outcomes(const std::vector<nlohmann::json>& events) {
  std::map<std::string, std::string> outcomes;
  for (const auto& e : events) {
    std::string kind = e["event"];
    if (kind == "done" || kind == "skipped" || kind == "error") {
      outcomes[fs::path(e["file"].get<std::string>()).filename().string()] = kind;
    }
  }
  return outcomes;
}

// Every file below `dir`, relative to it, with its modification time.
std::map<std::string, fs::file_time_type> Tree(const fs::path& dir) {
  std::map<std::string, fs::file_time_type> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = e.last_write_time();
  }
  return files;
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Handle("POST", "/v1/audio/transcriptions", Reply(200, kWhisperAnswer));
    bad_ = dir_.Write("bad.txt", "damn\n");
  }
  RunResult Run(std::vector<std::string> args) {
    args.insert(args.end(), {"--badwords-file", bad_});
    RunOptions opts;
    opts.env["HOME"] = home_.path().string();
    opts.env["OPENAI_API_KEY"] = "sk-test";
    opts.env["OPENAI_BASE_URL"] = server_.url() + "/v1";
    opts.env["QUELVOX_PROVIDER"] = "openai";
    opts.cwd = dir_.path().string();
    return RunQuelvox(args, opts);
  }
  // A run in JSON mode that must succeed; its outcomes by file.
  std::map<std::string, std::string> RunJSON(std::vector<std::string> args) {
    args.push_back("--json");
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    last_ = Events(r.out);
    return Outcomes(last_);
  }
  void Song(const std::string& name, double freq) {
    fs::create_directories(fs::path(dir_.file(name)).parent_path());
    MakeSine(dir_.file(name), 2.6, freq, 44100, 2, 0.5);
  }

  TempDir home_, dir_;
  FakeServer server_;
  std::string bad_;
  std::vector<nlohmann::json> last_;
};

using Outcome = std::map<std::string, std::string>;

TEST_F(LibraryTest, ReRunsRenderOnlyWhatIsNewOrChanged) {
  Song("lib/a.mp3", 440);
  Song("lib/b.mp3", 550);
  Song("lib/c.mp3", 660);
  const std::vector<std::string> run = {"clean", "lib", "-d", "out"};
  EXPECT_EQ(RunJSON(run), (Outcome{{"a.mp3", "done"}, {"b.mp3", "done"}, {"c.mp3", "done"}}));
  auto rendered = Tree(dir_.path() / "out");
  ASSERT_EQ(rendered.size(), 3u);

  // Nothing changed: every output is skipped and stays as it was; no transcription is asked for.
  EXPECT_EQ(RunJSON(run), (Outcome{{"a.mp3", "skipped"}, {"b.mp3", "skipped"}, {"c.mp3", "skipped"}}));
  EXPECT_EQ(Tree(dir_.path() / "out"), rendered);
  EXPECT_EQ(server_.request_count(), 3u);
  const nlohmann::json* skipped = FindEvent(last_, "skipped");
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(*skipped,
            nlohmann::json::parse(R"({"event":"skipped","file":")" + dir_.file("lib/a.mp3") +
                                  R"(","reason":"up_to_date","output":"out/a (clean).mp3","index":1})"));
  EXPECT_EQ(last_.back(), nlohmann::json::parse(R"({"event":"batch_complete","total":3,"succeeded":0,)"
                                                R"("failed":0,"skipped":3,"total_words_muted":0})"));

  // A new song is the only one rendered; a changed one is transcribed and rendered again.
  Song("lib/d.mp3", 770);
  EXPECT_EQ(RunJSON(run),
            (Outcome{{"a.mp3", "skipped"}, {"b.mp3", "skipped"}, {"c.mp3", "skipped"}, {"d.mp3", "done"}}));
  Song("lib/b.mp3", 880);
  EXPECT_EQ(RunJSON(run),
            (Outcome{{"a.mp3", "skipped"}, {"b.mp3", "done"}, {"c.mp3", "skipped"}, {"d.mp3", "skipped"}}));
  EXPECT_EQ(server_.request_count(), 5u);

  // An output that someone else wrote over is no longer quelvox's: it is rendered again.
  std::string c_out = dir_.Write("out/c (clean).mp3", "my own file");
  EXPECT_EQ(RunJSON(run)["c.mp3"], "done");
  EXPECT_NE(ReadFile(c_out), "my own file");

  // Another effect, padding or format renders everything again, from the cached transcripts.
  for (std::vector<std::string> change :
       {std::vector<std::string>{"--effect", "beep"}, {"--pad-ms", "200"}}) {
    std::vector<std::string> args = run;
    args.insert(args.end(), change.begin(), change.end());
    EXPECT_EQ(RunJSON(args),
              (Outcome{{"a.mp3", "done"}, {"b.mp3", "done"}, {"c.mp3", "done"}, {"d.mp3", "done"}}))
        << change[0];
  }
  EXPECT_EQ(server_.request_count(), 5u);

  // --overwrite renders regardless.
  std::vector<std::string> overwrite = run;
  overwrite.insert(overwrite.end(), {"--pad-ms", "200", "--overwrite"});
  EXPECT_EQ(RunJSON(overwrite),
            (Outcome{{"a.mp3", "done"}, {"b.mp3", "done"}, {"c.mp3", "done"}, {"d.mp3", "done"}}));
}

// The covered words count: a list that flags more renders again, although the song is the same.
TEST_F(LibraryTest, ChangedCoveredWordsRenderAgain) {
  Song("lib/a.mp3", 440);
  EXPECT_EQ(RunJSON({"clean", "lib/a.mp3"}), (Outcome{{"a.mp3", "done"}}));
  EXPECT_EQ(RunJSON({"clean", "lib/a.mp3"}), (Outcome{{"a.mp3", "skipped"}}));
  bad_ = dir_.Write("bad2.txt", "damn\nfine\n");
  EXPECT_EQ(RunJSON({"clean", "lib/a.mp3"}), (Outcome{{"a.mp3", "done"}}));
  EXPECT_EQ(last_.back()["words_muted"], 2);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(LibraryTest, TextRunEndsWithASummary) {
  Song("lib/a.mp3", 440);
  Song("lib/b.mp3", 550);
  dir_.Write("lib/broken.mp3", "not audio");
  auto first = Run({"clean", "lib", "-d", "out"});
  EXPECT_EQ(first.exit_code, 5) << first.err;
  EXPECT_THAT(first.err, ::testing::ContainsRegex("\n2 done, 1 failed, 0 skipped \\(up to date\\), 2 words "
                                                  "covered in [0-9]+\\.[0-9]s\n"));
  auto second = Run({"clean", "lib", "-d", "out"});
  EXPECT_THAT(second.err, HasSubstr("/lib/a.mp3 \u2192 out/a (clean).mp3 (up to date, skipped)\n"));
  EXPECT_THAT(second.err, HasSubstr("\n0 done, 1 failed, 2 skipped (up to date), 0 words covered in "));
}

// With a literal suffix, a re-run finds its own copies again instead of numbering new ones; a
// file quelvox did not make keeps its name and is never replaced.
TEST_F(LibraryTest, LiteralNamesDoNotPileUpNumberedCopies) {
  Song("lib/a.mp3", 440);
  Song("lib/b.mp3", 550);
  dir_.Write("out/b.mp3", "keep me");
  const std::vector<std::string> run = {"clean", "lib", "-d", "out", "--output-suffix", ""};
  for (const char* effect : {"mute", "mute", "beep"}) {
    std::vector<std::string> args = run;
    args.insert(args.end(), {"--effect", effect});
    RunJSON(args);
    std::set<std::string> names;
    for (const auto& [name, time] : Tree(dir_.path() / "out")) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"a.mp3", "b.mp3", "2 - b.mp3"})) << effect;
    EXPECT_EQ(ReadFile(dir_.file("out/b.mp3")), "keep me");
  }
  // The beep run replaced the stale copies in place.
  EXPECT_EQ(Outcomes(last_), (Outcome{{"a.mp3", "done"}, {"b.mp3", "done"}}));
}

TEST_F(LibraryTest, KeepTreeMirrorsTheFolders) {
  Song("lib/Artist A/Album/01 - Intro.mp3", 440);
  Song("lib/Artist B/Album/01 - Intro.mp3", 550);
  Song("lib/top.mp3", 660);
  // Two albums hold the same file name; the second run finds both copies up to date.
  for (const char* outcome : {"done", "skipped"}) {
    auto r = Run({"clean", "lib", "-r", "-d", "out", "--keep-tree", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    int count = 0;
    for (const auto& e : Events(r.out)) count += e["event"] == outcome;
    EXPECT_EQ(count, 3) << outcome;
    std::set<std::string> names;
    for (const auto& [name, time] : Tree(dir_.path() / "out")) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Artist A/Album/01 - Intro (clean).mp3",
                                            "Artist B/Album/01 - Intro (clean).mp3", "top (clean).mp3"}));
  }
  EXPECT_EQ(server_.request_count(), 3u);
  // With a literal suffix, and without --keep-tree the names carry the folders as before.
  RunJSON({"clean", "lib", "-r", "-d", "tree", "--keep-tree", "--output-suffix", "-radio"});
  EXPECT_TRUE(fs::exists(dir_.file("tree/Artist B/Album/01 - Intro-radio.mp3")));
  RunJSON({"clean", "lib", "-r", "-d", "flat"});
  EXPECT_TRUE(fs::exists(dir_.file("flat/Artist B_Album_01 - Intro (clean).mp3")));
}

}  // namespace
}  // namespace quelvox::testing
