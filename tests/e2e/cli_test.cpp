// The command tree, flags, start-up checks and exit codes, exercised through the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quelvox::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A clean environment: a temporary HOME, no provider keys, ffmpeg reachable.
class CliTest : public ::testing::Test {
 protected:
  // `opts` is taken by value, so the defaults added here stay out of the caller's copy. They go in
  // with `emplace`, which leaves a key that is already present alone: a test that sets
  // QUELVOX_PROVIDER to "openai" keeps it, although the loop below would otherwise put
  // `std::nullopt` there.
  RunResult Run(std::vector<std::string> args, RunOptions opts = {}) {
    opts.env.emplace("HOME", home_.path().string());
    for (const char* k : {"OPENAI_API_KEY", "ASSEMBLY_API_KEY", "ELEVENLABS_API_KEY", "QUELVOX_API_KEY",
                          "QUELVOX_PROVIDER", "QUELVOX_CONCURRENCY", "FFMPEG_PATH"}) {
      opts.env.emplace(k, std::nullopt);
    }
    // The bad-words services are unreachable: the run falls back to the built-in list.
    opts.env.emplace("QUELVOX_API_BASE_URL", "http://127.0.0.1:9");
    opts.env.emplace("QUELVOX_WORDS_BASE_URL", "http://127.0.0.1:9");
    // Relative names in the arguments, such as "song.mp3" or "nope.json", are meant to resolve in
    // the folder that `Audio` and `dir_.Write` fill, unless a test picks another folder.
    if (opts.cwd.empty()) opts.cwd = dir_.path().string();
    return RunQuelvox(args, opts);
  }
  // A directory on PATH that holds no ffmpeg.
  RunOptions WithoutFFmpeg() {
    // Only PATH is set here. `Run` still adds its own entries, and its `std::nullopt` for
    // FFMPEG_PATH matters in this case, because that variable could otherwise name an ffmpeg
    // outside PATH.
    RunOptions o;
    o.env["PATH"] = empty_bin_.path().string();
    return o;
  }
  // The content cannot be decoded, which is enough for runs that end before any decoding. A test
  // that needs real sound has to generate it. The fixed text also lets a test prove that the input
  // was not overwritten.
  std::string Audio(const std::string& name) { return dir_.Write(name, "ID3 not really audio"); }

  // GoogleTest builds a new fixture for each test, so config files and songs do not leak between
  // tests. Runs within one test do share these folders, and loops over cases must clean up after
  // themselves.
  TempDir home_, dir_, empty_bin_;
};

TEST_F(CliTest, VersionFlagAndCommandPrintTheSameLine) {
  auto a = Run({"version"});
  auto b = Run({"--version"});
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_EQ(a.out, b.out);
  // `regex_match` has to cover the whole string, final newline included, so an extra line before
  // or after the version also fails the test.
  EXPECT_TRUE(std::regex_match(
      a.out,
      std::regex(R"(v\d+\.\d+\.\d+ \(commit: [0-9a-f]{8}, built: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)")))
      << a.out;
}

TEST_F(CliTest, HelpScreensGoToStandardOutput) {
  auto root = Run({});
  EXPECT_EQ(root.exit_code, 0);
  EXPECT_THAT(root.out, HasSubstr("CONFIGURATION LAYERS"));
  EXPECT_THAT(root.out, HasSubstr("QUELVOX_API_BASE_URL"));
  auto clean = Run({"clean", "--help"});
  EXPECT_THAT(clean.out, HasSubstr("OUTPUT PATH RULES"));
  EXPECT_THAT(clean.out, HasSubstr("-j, --concurrency int"));
  // The default suffix begins with a space, which is why "song.mp3" becomes "song (clean).mp3".
  // The quotes in the help text keep that space visible.
  EXPECT_THAT(clean.out, HasSubstr("(default \" (clean)\")"));
  // The `--ai-review` flag is accepted by `clean` but is kept out of its help screen.
  EXPECT_THAT(clean.out, ::testing::Not(HasSubstr("ai-review")));
  EXPECT_EQ(Run({"help", "clean"}).out, clean.out);

  auto topic = Run({"help", "exitcodes"});
  EXPECT_EQ(topic.exit_code, 0);
  EXPECT_THAT(topic.out, HasSubstr("{\"event\":\"batch_complete\""));
  EXPECT_THAT(topic.out, HasSubstr("song_too_long carries code 1, not 4"));
  // Run as a command rather than through `help`, the topic succeeds and leaves standard output
  // empty, so the text has to be asked for with `help exitcodes`.
  auto direct = Run({"exitcodes"});
  EXPECT_EQ(direct.exit_code, 0);
  EXPECT_EQ(direct.out, "");
}

// Finding a flag name of `clean` in each script shows that the scripts cover the flags of
// subcommands and not just the command names. A shell outside the supported ones is an error with
// code 1.
TEST_F(CliTest, CompletionScripts) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto r = Run({"completion", shell});
    EXPECT_EQ(r.exit_code, 0) << shell;
    EXPECT_THAT(r.out, HasSubstr("output-suffix")) << shell;
  }
  EXPECT_EQ(Run({"completion", "tcsh"}).exit_code, 1);
}

TEST_F(CliTest, ParserErrorsEndWithCodeOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"quelvox\""},
      {{"clean", "--no-such-flag", "a.mp3"}, "--no-such-flag"},
      {{"clean", "a.mp3", "--concurrency", "two"}, "invalid argument \"two\" for \"-j, --concurrency\" flag"},
      {{"clean", "a.mp3", "--confidence-threshold=x"}, "invalid argument \"x\""},
      {{"version", "extra"}, "extra"},
      {{"clean", "a.mp3", "--output"}, "--output"},
      // Slips get a suggestion.
      {{"clean", "a.mp3", "--effct", "beep"}, "unknown flag --effct; did you mean --effect?"},
      {{"--verbos", "clean", "a.mp3"}, "unknown flag --verbos; did you mean --verbose?"},
      {{"clen", "a.mp3"}, "unknown command \"clen\" for \"quelvox\"; did you mean clean?"},
  };
  // The cases cover unknown commands and flags, values that do not parse, a surplus argument and a
  // flag without its value. The message is matched as a substring, since the usage hint follows it
  // on standard error.
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_THAT(r.err, StartsWith("Error: ")) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // Every usage error says where the usage is.
    bool clean = std::find(c.args.begin(), c.args.end(), "clean") != c.args.end();
    // The hint names the command the arguments belong to, even when the bad flag stands before it:
    // `--verbos clean a.mp3` points to the help of `clean`. The misspelt `clen` names no command,
    // so that case expects the hint for the root command.
    EXPECT_THAT(r.err, ::testing::EndsWith(clean ? "Run 'quelvox clean --help' for usage.\n"
                                                 : (c.args[0] == "version"
                                                        ? "Run 'quelvox version --help' for usage.\n"
                                                        : "Run 'quelvox --help' for usage.\n")));
    // Usage errors leave standard output empty, so a program reading it never gets an error text
    // mixed into its data.
    EXPECT_EQ(r.out, "");
  }
}

// Several cases break two rules at once, and the expected message tells which check runs first.
// "ffmpeg before provider" has neither ffmpeg nor a valid provider and must end with 3. "no audio
// before provider" has a missing file and an invalid provider and must complain about the file.
// Moving a check in the binary can therefore break a case whose own rule did not change.
TEST_F(CliTest, StartupChecksInTheirOrder) {
  std::string song = Audio("song.mp3");
  auto none = RunOptions{};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool without_ffmpeg;
    int code;
    std::string message;
  } cases[] = {
      {"no inputs", {"clean"}, false, 1, "no input files specified (use positional args or --stdin)"},
      {"slash in suffix",
       {"clean", song, "--output-suffix", "a/b"},
       false,
       1,
       "--output-suffix contains invalid filename characters"},
      {"tab in suffix",
       {"clean", song, "--output-suffix=a\tb"},
       false,
       1,
       "--output-suffix contains invalid filename characters"},
      {"manifest before ffmpeg",
       {"clean", "missing.mp3", "--instrumental-manifest", "m.json"},
       true,
       1,
       "--instrumental-manifest requires exactly one input file"},
      {"ffmpeg before provider",
       {"clean", song, "--provider", "nope"},
       true,
       3,
       "ffmpeg not found in $PATH. Install it:\n  macOS:  brew install ffmpeg\n  Linux:  sudo apt install "
       "ffmpeg\n  Windows: winget install ffmpeg"},
      {"words file and transcript",
       {"clean", song, "--words-file", "w.json", "--transcript", "t.json"},
       false,
       1,
       "--words-file and --transcript cannot be combined"},
      {"words file and dry run",
       {"clean", "missing.mp3", "--words-file", "w.json", "--dry-run"},
       false,
       1,
       "--words-file cannot be combined with --dry-run"},
      {"words file with a directory",
       {"clean", ".", "--words-file", "w.json"},
       false,
       1,
       "--words-file requires exactly one input file (no globs or directories)"},
      {"transcript with a glob",
       {"clean", "*.mp3", "--transcript", "t.json"},
       false,
       1,
       "--transcript requires exactly one input file (no globs or directories)"},
      {"missing profanity list",
       {"clean", song, "--profanity-list", "nope.json"},
       false,
       4,
       "profanity list error: "},
      {"missing allowlist", {"clean", song, "--allowlist", "nope.txt"}, false, 4, "allowlist error: "},
      {"missing badwords file",
       {"clean", song, "--badwords-file", "nope.txt"},
       false,
       4,
       "badwords-file error: "},
      {"no audio before provider",
       {"clean", "nothing-here.mp3", "--provider", "nope"},
       false,
       1,
       "no audio files found. Check the path, supported formats: .mp3 .wav .opus .flac .ogg .m4a .aac .wma"},
      {"bad provider",
       {"clean", song, "--provider", "nope"},
       false,
       1,
       "invalid provider \"nope\"; must be one of: openai, assemblyai, elevenlabs, quelvox, local"},
      {"missing key",
       {"clean", song, "--provider", "openai"},
       false,
       1,
       "API key not set for provider \"openai\". Run 'quelvox setup' or set the OPENAI_API_KEY environment "
       "variable\nNo account? '--provider local' transcribes offline on this machine, with no key and no "
       "network.\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, c.without_ffmpeg ? WithoutFFmpeg() : none);
    EXPECT_EQ(r.exit_code, c.code) << c.what << ": " << r.err;
    // Warnings of the bad-words fallback may come first; the error is the last thing written.
    auto at = r.err.rfind("Error: ");
    // This has to be an ASSERT: with `npos`, the `substr` below would throw `std::out_of_range`
    // instead of reporting which case failed. It also guarantees that `r.err` is not empty when
    // `back()` is called.
    ASSERT_NE(at, std::string::npos) << c.what << ": " << r.err;
    // Matching from the start of the error, but not to its end, leaves room for details that
    // follow a prefix such as "allowlist error: ".
    EXPECT_THAT(r.err.substr(at), StartsWith("Error: " + c.message)) << c.what;
    EXPECT_EQ(r.err.back(), '\n');
  }
}

// A FIFO that no program writes, wherever the run reads a file of the user's: the run ends at once
// with the error of that file's other failures, instead of waiting for a writer for good.
TEST_F(CliTest, FifosAreRefusedWhereverAUserFileIsRead) {
  std::string song = Audio("song.mp3");
  std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunOptions bounded;
  // Opening a FIFO for reading blocks until a writer appears. The limit of 30000 ms, half a
  // minute, turns such a wait into a failed case instead of a test that hangs.
  bounded.kill_after_ms = 30000;
  struct Case {
    std::string flag;
    int code;
  } cases[] = {{"--words-file", 4},    {"--allowlist", 4},  {"--profanity-list", 4},
               {"--badwords-file", 4}, {"--transcript", 1}, {"--instrumental-manifest", 1}};
  for (const auto& c : cases) {
    // The local provider needs no API key, so a missing key cannot be what ends the run. The code
    // then depends on the flag: 1 for the transcript and the manifest, 4 for the word lists and
    // the words file.
    auto r = Run({"clean", song, c.flag, fifo, "--provider", "local"}, bounded);
    EXPECT_EQ(r.exit_code, c.code) << c.flag << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.flag + " " + fifo + ": not a regular file\n")) << c.flag;
  }

  std::string pipe_song = dir_.file("pipe.mp3");
  ASSERT_EQ(::mkfifo(pipe_song.c_str(), 0600), 0);
  // A regular song stands first, so one bad input is enough to refuse the whole run. The exact
  // comparison below also shows that nothing else is written to standard error.
  auto r = Run({"clean", song, pipe_song, "--provider", "local"}, bounded);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: input " + pipe_song + ": not a regular file\n");

  // The config file's other failures are warnings; the run goes on to its next check.
  std::string config = (home_.path() / ".quelvox" / "config.yaml").string();
  // `mkfifo` does not create parent folders, so the config folder has to exist first.
  std::filesystem::create_directories(home_.path() / ".quelvox");
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  r = Run({"clean", song}, bounded);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("warning: ignoring the config file: reading config \"" + config + "\": read " +
                               config + ": not a regular file\n"));
  // ELEVENLABS_API_KEY belongs to the default provider. Its name in the error shows that the run
  // went on with the defaults after the warning and got as far as the key check.
  EXPECT_THAT(r.err, HasSubstr("ELEVENLABS_API_KEY"));
}

TEST_F(CliTest, StdinPathsMergeWithArguments) {
  RunOptions blank;
  // Lines that hold only spaces or tabs count as no path at all, so this input has to give the
  // same error as a run without arguments.
  blank.stdin_text = "\n   \n\t\n";
  auto r = Run({"clean", "--stdin"}, blank);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no input files specified (use positional args or --stdin)\n");

  Audio("from stdin.mp3");
  RunOptions one;
  // The blanks around the path are stripped, while the one inside "from stdin.mp3" belongs to the
  // name and has to survive.
  one.stdin_text = "  from stdin.mp3  \n";
  r = Run({"clean", "--stdin", "--provider", "openai"}, one);
  EXPECT_THAT(r.err, HasSubstr("API key not set"));  // the stdin path was found and expanded
}

// The same missing "nope.json" ends a run with code 4 when it is the only list given. Here
// `--badwords-file` replaces that list, so the file is not needed and the run gets as far as the
// key check.
TEST_F(CliTest, ReplacementListSkipsTheProfanityList) {
  std::string song = Audio("song.mp3");
  std::string words = dir_.Write("words.txt", "darn\n");
  auto r =
      Run({"clean", song, "--badwords-file", words, "--profanity-list", "nope.json", "--provider", "openai"});
  EXPECT_THAT(r.err, HasSubstr("API key not set"));
}

TEST_F(CliTest, JsonMetaEventComesBeforeLateFailures) {
  std::string song = Audio("song.mp3");
  auto r = Run({"clean", song, "--json", "--provider", "nope"});
  EXPECT_EQ(r.exit_code, 1);
  // The pattern covers all of standard output, so the meta event is the only thing printed there,
  // although the provider is refused afterwards.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(\{"event":"meta","version":"v[^"]+","commit":"[0-9a-f]{8}"\}\n)")))
      << r.out;
}

TEST_F(CliTest, MalformedConfigFileIsIgnoredAndLayersApply) {
  std::string song = Audio("song.mp3");
  std::filesystem::create_directories(home_.path() / ".quelvox");
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // binary starts. The later write to the same path truncates the file and replaces this broken
  // content.
  std::ofstream(home_.path() / ".quelvox" / "config.yaml") << "provider: [unclosed\n";
  auto r = Run({"clean", song});  // default provider elevenlabs
  EXPECT_THAT(r.err, HasSubstr("ELEVENLABS_API_KEY"));
  EXPECT_THAT(r.err, HasSubstr("warning: ignoring the config file: parsing config \"" +
                               (home_.path() / ".quelvox" / "config.yaml").string()));

  std::ofstream(home_.path() / ".quelvox" / "config.yaml") << "provider: assemblyai\n";
  RunOptions env;
  env.env["QUELVOX_PROVIDER"] = "openai";
  r = Run({"clean", song}, env);  // the file wins over the environment
  EXPECT_THAT(r.err, HasSubstr("ASSEMBLY_API_KEY"));
  r = Run({"clean", song, "--provider=quelvox"}, env);  // the flag wins over the file
  EXPECT_THAT(r.err, HasSubstr("QUELVOX_API_KEY"));
}

// The input and the output are spelt differently, "song.mp3" and "./song.mp3", so comparing the
// two strings would not notice that they are one file. The refusal has to come before the key
// check, and the song has to keep its bytes.
TEST_F(CliTest, OutputThatWouldOverwriteTheInputIsRefused) {
  std::string song = Audio("song.mp3");
  auto r = Run({"clean", "song.mp3", "-o", "./song.mp3", "--provider", "openai"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("API key")));
  EXPECT_EQ(ReadFile(song), "ID3 not really audio");
}

// A typed value that names nothing fails before any work, whichever layer it comes from; the
// file is never read and nothing is written.
TEST_F(CliTest, InvalidSettingValuesFailBeforeAnyWork) {
  std::string song = Audio("song.mp3");
  const std::string effects =
      "valid effects: mute, beep, white_noise, scratch, reverse, repeat, lowpass, instrumental";
  // `file` is the content of config.yaml, and an empty string means that no config file exists for
  // the case. `want` is a part of the error text, which names the variable or the config key when
  // the value did not come from a flag.
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {{"--effect", "beeep"}, {}, "", "Error: unknown effect \"beeep\"; " + effects},
      {{"--effect=explode", "--words-file", "w.json"}, {}, "", "unknown effect \"explode\""},
      {{}, {{"QUELVOX_EFFECT", "explode"}}, "", "QUELVOX_EFFECT: unknown effect \"explode\"; " + effects},
      {{}, {}, "effect: explode\n", "config.yaml: effect: unknown effect \"explode\""},
      {{"--format", "wav"}, {}, "", "unknown output format \"wav\"; valid formats: mp3, opus"},
      {{}, {{"QUELVOX_FORMAT", "flac"}}, "", "QUELVOX_FORMAT: unknown output format \"flac\""},
      {{"--confidence-threshold", "1.5"},
       {},
       "",
       "invalid confidence threshold 1.5: must be between 0 and 1"},
      {{},
       {{"QUELVOX_CONFIDENCE_THRESHOLD", "-0.2"}},
       "",
       "QUELVOX_CONFIDENCE_THRESHOLD: invalid confidence"},
      {{},
       {},
       "confidence_threshold: 2\n",
       "config.yaml: confidence_threshold: invalid confidence threshold 2"},
  };
  for (const Case& c : cases) {
    // The cases share one HOME, so a config file left by an earlier case would put its bad value
    // into the next one. Removing a file that does not exist is no error here.
    std::filesystem::remove(home_.path() / ".quelvox" / "config.yaml");
    if (!c.file.empty()) {
      std::filesystem::create_directories(home_.path() / ".quelvox");
      std::ofstream(home_.path() / ".quelvox" / "config.yaml") << c.file;
    }
    RunOptions opts;
    for (const auto& [k, v] : c.env) opts.env[k] = v;
    // No key is set for openai, so a run that let the bad value through would stop at the key
    // check instead. The test below that "API key" is absent catches exactly that.
    std::vector<std::string> args{"clean", song, "--provider", "openai"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Run(args, opts);
    EXPECT_EQ(r.exit_code, 1) << c.want;
    EXPECT_THAT(r.err, HasSubstr(c.want));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("API key"))) << c.want;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "song (clean).mp3"));

  // Concurrency below one is still raised to one: the run reaches the provider check.
  std::filesystem::remove(home_.path() / ".quelvox" / "config.yaml");
  // The last case left a config file with a threshold of 2, which would end this run before the
  // concurrency mattered; hence the removal above.
  auto r = Run({"clean", song, "--provider", "openai", "-j", "0"});
  EXPECT_THAT(r.err, HasSubstr("OPENAI_API_KEY"));
}

// An existing file is a file whatever its name holds; an empty manifest path names no manifest;
// a dry run writes nothing, so it may name the input as its output.
TEST_F(CliTest, PlainFilesEmptyManifestAndDryRunOutputs) {
  // Read as a glob, the bracketed part would match a single character, so the pattern would not
  // match the file's own name. The run has to find the file by its literal name first.
  std::string song = Audio("Song [Remastered 2011].mp3");
  dir_.Write("t.json", R"({"words":[{"word":"shit","start":0.5,"end":0.8,"confidence":1}]})");
  // The transcript supplies the words, so neither a provider nor a key is needed, and the dry run
  // succeeds although the song cannot be decoded.
  auto r = Run({"clean", song, "--transcript", "t.json", "--dry-run", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"words_muted\":1"));

  r = Run({"clean", song, "--instrumental-manifest", "", "--provider", "openai"});
  EXPECT_THAT(r.err, HasSubstr("OPENAI_API_KEY"));

  // Without `--dry-run`, naming the input as the output is refused before the key check. Here the
  // run has to pass that point and stop at the missing key.
  r = Run({"clean", song, "-o", song, "--dry-run", "--provider", "openai"});
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("would overwrite")));
  EXPECT_THAT(r.err, HasSubstr("OPENAI_API_KEY"));
}

}  // namespace
}  // namespace quelvox::testing
