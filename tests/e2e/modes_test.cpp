// The words-file and transcript modes through the built binary, on rendered audio.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/audio.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quelvox::testing {
namespace {

using ::testing::HasSubstr;

// Every test starts with new temporary directories: dir_ is the binary's working directory and
// holds inputs and outputs, while home_ replaces HOME so that files in the user's real home stay
// out of the run. A test writes small JSON and text inputs, runs the binary, then judges the exit
// code, the printed text and the loudness of the decoded result in chosen time windows.
class ModesTest : public ::testing::Test {
 protected:
  // Taken as a peak level, 0.5 gives the tone an RMS of about 0.354, or -9 dBFS. That is why an
  // untouched stretch is expected above -12.
  void SetUp() override { MakeSine(dir_.file("song.wav"), 3, 440, 44100, 2, 0.5); }
  RunResult Run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions opts;
    opts.env = std::move(env);
    // HOME is set after the caller's map has been moved in, so it wins over a HOME passed in env.
    opts.env["HOME"] = home_.path().string();
    opts.cwd = dir_.path().string();
    return RunQuelvox(args, opts);
  }
  // The result is decoded afresh at each call, since a later run replaces the file. Callers
  // measure with a rate of 44100, so the default rate of this decode has to match.
  std::vector<float> Output() { return DecodePCM(dir_.file("song (clean).mp3")); }

  TempDir home_, dir_;
};

TEST_F(ModesTest, WordsFileKeepsEachActionUnlessTheEffectFlagIsTyped) {
  // Entry "a" names no action and must still come out silent, so white_noise from the environment
  // neither replaces the beep of "b" nor fills the gap in "a".
  dir_.Write("words.json",
             R"([{"word":"a","start":0.5,"end":1.0},{"word":"b","start":1.8,"end":2.3,"action":"beep"}])");
  // An effect from the environment is not an override.
  auto r = Run({"clean", "song.wav", "--words-file", "words.json"}, {{"QUELVOX_EFFECT", "white_noise"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The windows start 0.05 s after a word begins and stop 0.05 s before it ends (0.55 to 0.95 for
  // 0.5 to 1.0), because MP3 encoding blurs sharp edges.
  auto pcm = Output();
  EXPECT_LT(DBFS(RMS(pcm, 0.55, 0.95, 44100)), -60);  // muted
  EXPECT_GT(DBFS(RMS(pcm, 1.85, 2.25, 44100)), -40);  // beeped, not silent
  EXPECT_GT(DBFS(RMS(pcm, 1.2, 1.6, 44100)), -12);    // untouched tone

  r = Run({"clean", "song.wav", "--words-file", "words.json", "--effect", "mute", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The expected text starts at the end of entry "a" and runs through "b", so one match proves
  // both actions, their order, and that an absent confidence is written as 0.
  EXPECT_THAT(
      r.out,
      HasSubstr(R"("action":"mute"},{"word":"b","start":1.8,"end":2.3,"confidence":0,"action":"mute"})"));
  // The same window was above -40 after the first run, so this shows that the typed flag replaced
  // the beep in the audio and not just in the event.
  EXPECT_LT(DBFS(RMS(Output(), 1.85, 2.25, 44100)), -60);
}

// --pad-ms sets the padding on each side of every covered word, from the flag or the environment.
TEST_F(ModesTest, PaddingFromTheFlagOrTheEnvironment) {
  dir_.Write("words.json", R"([{"word":"a","start":1.0,"end":1.5,"action":"mute"}])");
  for (const auto& [args, env] :
       {std::pair<std::vector<std::string>, std::map<std::string, std::optional<std::string>>>{
            {"clean", "song.wav", "--words-file", "words.json", "--pad-ms", "0,300"}, {}},
        {{"clean", "song.wav", "--words-file", "words.json"}, {{"QUELVOX_PAD_MS", "0,300"}}}}) {
    auto r = Run(args, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto pcm = Output();
    EXPECT_GT(DBFS(RMS(pcm, 0.92, 0.98, 44100)), -12);  // no padding before
    EXPECT_LT(DBFS(RMS(pcm, 1.02, 1.78, 44100)), -60);  // 300 ms after
    EXPECT_GT(DBFS(RMS(pcm, 1.85, 2.5, 44100)), -12);
  }
  auto bad = Run({"clean", "song.wav", "--words-file", "words.json", "--pad-ms", "5000"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, HasSubstr("invalid padding \"5000\""));
}

// An action names an effect in any case; an empty one mutes.
TEST_F(ModesTest, WordsFileActionsAreEffectNamesInAnyCase) {
  dir_.Write(
      "words.json",
      R"([{"word":"a","start":0.5,"end":1.0,"action":""},{"word":"b","start":1.8,"end":2.3,"action":"BEEP"}])");
  auto r = Run({"clean", "song.wav", "--words-file", "words.json", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(
      r.out,
      HasSubstr(R"("action":"mute"},{"word":"b","start":1.8,"end":2.3,"confidence":0,"action":"beep"})"));
  auto pcm = Output();
  EXPECT_LT(DBFS(RMS(pcm, 0.55, 0.95, 44100)), -60);  // muted
  EXPECT_GT(DBFS(RMS(pcm, 1.85, 2.25, 44100)), -40);  // beeped, not silent
}

// --verbose names the way the render was made; a normal run does not.
TEST_F(ModesTest, VerboseRunNamesTheRenderPath) {
  dir_.Write("words.json", R"([{"word":"b","start":1.8,"end":2.3,"action":"beep"}])");
  auto r = Run({"-v", "clean", "song.wav", "--words-file", "words.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[effects] render path: program mix\n"));
  r = Run({"clean", "song.wav", "--words-file", "words.json", "--effect", "reverse"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("render path")));
}

TEST_F(ModesTest, WordsFileErrors) {
  struct Case {
    std::string content;
    int code;
    std::string message;
  } cases[] = {
      {R"({"word":"a"})", 4,
       "invalid words file \"w.json\": expected a JSON array of {word,start,end,action,confidence}"},
      {"[]", 4, "words file \"w.json\" contains no entries"},
      {"[{", 4, "invalid words file"},
      {R"([{"word":"a","start":0.5,"end":1,"action":"beep"},{"word":"b","start":1.5,"end":2,"action":"bleep"}])",
       4,
       "invalid words file \"w.json\": entry 1 (\"b\"): unknown effect \"bleep\"; valid effects: mute, beep, "
       "white_noise, scratch, reverse, repeat, lowpass, instrumental"},
  };
  for (const auto& c : cases) {
    dir_.Write("w.json", c.content);
    auto r = Run({"clean", "song.wav", "--words-file", "w.json", "--json"});
    EXPECT_EQ(r.exit_code, c.code) << c.content;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.content;
    EXPECT_EQ(r.out, "") << "no event before the words file is read";
  }
  auto missing = Run({"clean", "song.wav", "--words-file", "none.json"});
  EXPECT_EQ(missing.exit_code, 4);
  EXPECT_THAT(missing.err, HasSubstr("cannot read words file \"none.json\""));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("song (clean).mp3")));
}

TEST_F(ModesTest, TranscriptModeDetectsThenRendersWithoutProviderOrCache) {
  // "Damn!" has to match the list entry "damn", so the match must ignore case and the trailing
  // mark.
  dir_.Write("t.json",
             R"({"words":[{"word":"Damn!","start":0.5,"end":1.0},{"word":"ok","start":1.8,"end":2.3}]})");
  dir_.Write("bad.txt", "damn\n");
  auto dry = Run(
      {"clean", "song.wav", "--transcript", "t.json", "--badwords-file", "bad.txt", "--dry-run", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr(R"J("output":"(dry-run)","words_muted":1)J"));
  // The dry run reports 2.3, the end of the last transcript word, although the tone lasts 3 s.
  EXPECT_THAT(dry.out, HasSubstr(R"("ai_status":"disabled","duration_sec":2.3)"));

  auto r = Run({"clean", "song.wav", "--transcript", "t.json", "--badwords-file", "bad.txt", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("stage":"cached_transcript")"));
  EXPECT_LT(DBFS(RMS(Output(), 0.55, 0.95, 44100)), -60);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".quelvox" / "cached_files"));

  // This transcript is a bare array, unlike the object above, and it is still read far enough to
  // report the timing. The exit code is 1 here, whereas a bad words file gives 4.
  dir_.Write("bad-t.json", R"([{"word":"x","start":2,"end":1}])");
  auto bad = Run({"clean", "song.wav", "--transcript", "bad-t.json", "--badwords-file", "bad.txt"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, HasSubstr("has invalid timing 2.000-1.000"));
}

// A file ffmpeg cannot read: the file's line says so in a person's words, with ffmpeg's one-line
// reason; the final line names the same failure.
TEST_F(ModesTest, ToolComplaintIsShownOnce) {
  dir_.Write("t.json", R"({"words":[{"word":"damn","start":0.5,"end":1.0}]})");
  dir_.Write("w.json", R"([{"word":"damn","start":0.5,"end":1.0,"action":"mute"}])");
  dir_.Write("bad.txt", "damn\n");
  dir_.Write("noise.mp3", "this is not audio");
  for (const char* mode : {"--transcript", "--words-file"}) {
    SCOPED_TRACE(mode);
    auto r = Run({"clean", "noise.mp3", mode, std::string(mode) == "--transcript" ? "t.json" : "w.json",
                  "--badwords-file", "bad.txt"});
    EXPECT_NE(r.exit_code, 0);
    std::string failure = dir_.file("noise.mp3") + " is not audio quelvox can read (ffmpeg: ";
    EXPECT_THAT(r.err, HasSubstr("→ ERROR: " + failure));
    EXPECT_THAT(r.err, HasSubstr("\nError: " + failure));
  }
}

// On a terminal the file's stage and percentage are drawn live and erased before each stable line;
// nothing is drawn into a file, under --json, or with TERM=dumb.
TEST_F(ModesTest, LiveStatusOnlyOnATerminal) {
  MakeSine(dir_.file("long.wav"), 20, 440, 44100, 2, 0.5);
  dir_.Write("t.json", R"({"words":[{"word":"damn","start":0.5,"end":1.0}]})");
  dir_.Write("bad.txt", "damn\n");
  std::vector<std::string> args{"clean", "long.wav", "--transcript", "t.json", "--badwords-file", "bad.txt"};
  auto run = [&](bool terminal, std::string term, std::vector<std::string> extra = {}) {
    RunOptions opts;
    opts.env["HOME"] = home_.path().string();
    opts.env["TERM"] = term;
    opts.cwd = dir_.path().string();
    opts.terminal = terminal;
    opts.terminal_columns = 50;
    // A copy is extended, so the extra flags of one run don't carry over to the next.
    std::vector<std::string> a = args;
    a.insert(a.end(), extra.begin(), extra.end());
    return RunQuelvox(a, opts);
  };
  auto live = run(true, "xterm");
  ASSERT_EQ(live.exit_code, 0) << live.err;
  EXPECT_THAT(live.err, HasSubstr("[1/1] long.wav: processing"));
  // The first sequence moves the cursor up one row and the second clears from there to the end of
  // the screen, so the row above goes too.
  EXPECT_THAT(live.err, HasSubstr("\x1b[1A\x1b[J"));
  // The stable line comes right after an erase, never inside a drawn line.
  EXPECT_THAT(live.err, HasSubstr("\r\x1b[1A\x1b[J[1/1] " + dir_.file("long.wav") + " \u2192 "));
  // Each pair breaks just one of the two conditions: a capable TERM without a terminal, then a
  // terminal with TERM=dumb.
  for (auto [terminal, term] : {std::pair{false, "xterm"}, std::pair{true, "dumb"}}) {
    auto plain = run(terminal, term);
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_THAT(plain.err, ::testing::Not(HasSubstr("\x1b"))) << term;
  }
  auto json = run(true, "xterm", {"--json"});
  EXPECT_THAT(json.err + json.out, ::testing::Not(HasSubstr("\x1b")));
}

// Words-file entries that cannot be placed are refused by name (code 4); entries past the end of
// the audio are left out with a warning; the reported length is the audio's, not the last entry's.
TEST_F(ModesTest, WordsFileEntriesOutsideTheSong) {
  struct Case {
    const char* entries;
    const char* want;
  };
  // Entries are counted from 0, so "entry 1" is the second one. An absent end time gets its own
  // message instead of being reported as invalid timing.
  const Case refused[] = {
      {R"([{"word":"a","start":2.0,"end":1.0}])", "entry 0: \"a\" has invalid timing 2.000-1.000"},
      {R"([{"word":"a","start":0.5,"end":0.9},{"word":"b","start":1.0}])", "entry 1: \"b\" has no end time"},
      {R"([{"word":"a","start":-1,"end":0.5}])", "entry 0: \"a\" has invalid timing -1.000-0.500"},
  };
  for (const Case& c : refused) {
    dir_.Write("w.json", c.entries);
    auto r = Run({"clean", "song.wav", "--words-file", "w.json"});
    EXPECT_EQ(r.exit_code, 4) << c.entries;
    EXPECT_THAT(r.err, HasSubstr(c.want));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("song (clean).mp3")));
  }
  // The song lasts 3 s. "long" starts inside it at 2.5 and counts although it ends at 200; "late"
  // starts beyond the end and is dropped. That leaves 2 muted words and a duration of 3, not
  // 200.5.
  dir_.Write("w.json", R"([{"word":"a","start":0.5,"end":1.0},{"word":"long","start":2.5,"end":200},)"
                       R"({"word":"late","start":200,"end":200.5}])");
  auto r = Run({"clean", "song.wav", "--words-file", "w.json", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("warning: skipping words-file entry 2 (\"late\"): it starts at 200.000s"));
  EXPECT_THAT(r.out, HasSubstr("\"words_muted\":2,"));
  EXPECT_THAT(r.out, HasSubstr("\"duration_sec\":3,"));
}

// SIGINT or SIGTERM in the middle of a render: the run ends with 128 + the signal, writes the
// file's error event, and leaves neither a partial output nor a temporary file, while an earlier
// output stays as it was.
TEST_F(ModesTest, SignalsEndTheRunCleanly) {
  MakeSine(dir_.file("long.wav"), 240, 440, 22050, 1, 0.5);
  dir_.Write("w.json", R"([{"word":"x","start":1,"end":2,"action":"beep"}])");
  for (int sig : {SIGINT, SIGTERM}) {
    dir_.Write("long (clean).mp3", "earlier output");
    TempDir tmp;
    RunOptions opts;
    opts.env["HOME"] = home_.path().string();
    opts.env["TMPDIR"] = tmp.path().string();
    opts.cwd = dir_.path().string();
    opts.signal = sig;
    opts.signal_when = "\"stage\":\"processing\"";
    auto r = RunQuelvox({"clean", "long.wav", "--words-file", "w.json", "--json"}, opts);
    EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
    // The stopped file is cancelled, not an error.
    EXPECT_THAT(r.out, HasSubstr(R"("event":"cancelled","file":")" + dir_.file("long.wav") +
                                 R"(","index":1,"stage":"processing"})"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\"event\":\"error\"")));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\"event\":\"done\"")));
    EXPECT_EQ(ReadFile(dir_.file("long (clean).mp3")), "earlier output");
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "long.wav" || name == "long (clean).mp3" || name == "w.json" || name == "song.wav")
          << "left behind: " << name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "temporary files left behind";
  }
}

}  // namespace
}  // namespace quelvox::testing
