/*
 * Covers the YAML config file from text to disk: encoding and parsing a CLIConfig, loading a file
 * by path or from the default place, and saving it under the home directory. Save merges the
 * record into the existing file, so it has to read and parse that file first and refuses when it
 * cannot. The tests also hold it to private permissions, to leaving the old file whole when a
 * write fails, and to following a symlink. The ConfigFile fixture gives each test its own home, in
 * which the config directory does not exist until the test or Save creates it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/logger.h"
#include "config/config.h"
#include "config/config_yaml.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TempHome;

// The mask drops the file type bits and keeps the permission bits with setuid, setgid and sticky,
// so a comparison with 0700 is exact.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A record with every file key set to a value other than its zero value.
CLIConfig FullFileRecord() {
  // Many values are texts that YAML would read as something else when unquoted: "true", "123",
  // "null" and "no" as a boolean, number or null, and "key: with # marks" as a mapping with a
  // comment. They come back unchanged only if the encoder quotes them.
  CLIConfig c;
  c.provider = "quelvox";
  c.openai_api_key = "sk-\"quoted\"\\";
  c.assemblyai_api_key = "true";
  c.elevenlabs_api_key = "123";
  c.quelvox_api_key = "key: with # marks";
  c.quelvox_api_base_url = "http://127.0.0.1:8080/";
  c.output_format = "opus";
  c.effect = "white_noise";
  c.profanity_list_path = "/tmp/ä list.json";
  c.bad_words = {"heck", "", "two words", "null"};
  c.allowlist_path = "allow.txt";
  c.no_preprocess = true;
  c.language = "no";
  c.confidence_threshold = 0.1;
  c.rate_limit_rpm = -1;
  c.output_dir = "out dir";
  c.recursive = true;
  c.concurrency = 3;
  c.force_transcribe = true;
  c.use_flac_intermediate = true;
  c.pad_ms = "50,200";
  return c;
}

TEST(ConfigYAML, EveryFileKeyReadsBackUnchanged) {
  // The default record checks the other end: empty texts, empty lists and zeros must read back as
  // such.
  for (const CLIConfig& c : {FullFileRecord(), CLIConfig{}}) {
    auto text = EncodeConfigYAML(c);
    ASSERT_TRUE(text);
    auto back = ParseConfigYAML(*text);
    ASSERT_TRUE(back) << back.error().message() << "\n" << *text;
    EXPECT_EQ(*back, c) << *text;
  }
}

TEST(ConfigYAML, WritesEveryKeyInFileOrderAndNothingElse) {
  CLIConfig c;
  c.provider = "openai";
  // dry_run, output and ai_api_key belong to a single run and have no key in the file, so setting
  // them must not add any.
  c.dry_run = true;
  c.output = "x.mp3";
  c.ai_api_key = "never-written";
  auto text = EncodeConfigYAML(c);
  ASSERT_TRUE(text);
  std::vector<std::string> keys;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // Lines that start with a blank or a dash continue a list, so what remains are the top-level
    // keys, each cut off at its colon.
    if (!line.empty() && line[0] != ' ' && line[0] != '-') keys.push_back(line.substr(0, line.find(':')));
  }
  EXPECT_THAT(keys,
              ::testing::ElementsAre("provider", "openai_api_key", "assemblyai_api_key", "elevenlabs_api_key",
                                     "quelvox_api_key", "quelvox_api_base_url", "format", "effect", "pad_ms",
                                     "profanity_list", "bad_words", "allowlist", "no_preprocess", "language",
                                     "local_engine", "local_model", "local_threads", "confidence_threshold",
                                     "rate_limit_rpm", "output_dir", "recursive", "concurrency",
                                     "force_transcribe", "use_flac_intermediate"));
  EXPECT_THAT(*text, Not(HasSubstr("never-written")));
}

TEST(ConfigYAML, ReadsHandWrittenFiles) {
  // An unknown key is skipped whatever its value, a key without a value reads as empty, and "yes"
  // counts as true.
  auto c = ParseConfigYAML(
      "# mine\nprovider: openai\nopenai_api_key: sk-abc\nunknown_key: [1, 2]\nlanguage:\n"
      "recursive: yes\nconfidence_threshold: 0.5\nbad_words:\n  - heck\n  - darn\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->provider, "openai");
  EXPECT_EQ(c->openai_api_key, "sk-abc");
  EXPECT_EQ(c->language, "");
  EXPECT_TRUE(c->recursive);
  EXPECT_EQ(c->confidence_threshold, 0.5);
  EXPECT_EQ(c->bad_words, (std::vector<std::string>{"heck", "darn"}));

  // An empty text, a lone comment and a bare document marker hold no settings, which gives the
  // defaults and no error.
  for (const char* empty : {"", "# nothing\n", "---\n"}) {
    auto e = ParseConfigYAML(empty);
    ASSERT_TRUE(e) << empty;
    EXPECT_EQ(*e, CLIConfig{});
  }
}

TEST(ConfigYAML, RejectsWrongShapesWithTheLine) {
  // Each message is only the expected beginning, so a syntax error found by the YAML parser needs
  // no more than "line ". The column is that of the opening quote: "openai_api_key: " is 16
  // characters long, so the quote stands in column 17. A doubled single quote and a backslash
  // before a double quote do not close the value, so those cases stay unterminated.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"provider: openai\nconcurrency: 2.5\n", "line 2: concurrency: expected an integer, got \"2.5\""},
      {"rate_limit_rpm: fast\n", "line 1: rate_limit_rpm: expected an integer, got \"fast\""},
      {"recursive: maybe\n", "line 1: recursive: expected true or false, got \"maybe\""},
      {"confidence_threshold: high\n", "line 1: confidence_threshold: expected a number, got \"high\""},
      {"provider: [openai]\n", "line 1: provider: expected a text, got a list"},
      {"bad_words: heck\n", "line 1: bad_words: expected a list of words, got \"heck\""},
      {"bad_words:\n  - {a: 1}\n", "line 2: bad_words: expected a word, got a mapping"},
      {"just text\n", "line 1: expected a mapping of settings"},
      {"effect: beep\nlanguage: [en\n", "line "},
      {"openai_api_key: \"sk-abc\nformat: opus\n", "line 1, column 17: unterminated quoted value"},
      {"language: 'it''s\nformat: opus\n", "line 1, column 11: unterminated quoted value"},
      {"bad_words: [\"heck\"]\nformat: \"op\\\"\n", "line 2, column 9: unterminated quoted value"},
  };
  for (const auto& tc : cases) {
    auto c = ParseConfigYAML(tc.text);
    ASSERT_FALSE(c) << tc.text;
    EXPECT_THAT(c.error().message(), StartsWith(tc.message)) << tc.text;
  }
  // A quote closed on a later line is YAML's own multi-line form.
  auto multi = ParseConfigYAML("language: \"multi\n  line\"\nformat: 'it''s'\n");
  // The line break and the indent after it fold into one space.
  ASSERT_TRUE(multi) << multi.error().message();
  EXPECT_EQ(multi->language, "multi line");
  EXPECT_EQ(multi->output_format, "it's");
}

TEST(LoadYAML, NamesThePathInItsErrors) {
  TempDir dir;
  auto missing = LoadYAML(dir.file("none.yaml"));
  ASSERT_FALSE(missing);
  // The path appears twice, once from LoadYAML's own prefix and once from the failed open it
  // wraps.
  EXPECT_THAT(missing.error().message(),
              StartsWith("reading config \"" + dir.file("none.yaml") + "\": open " + dir.file("none.yaml")));

  auto bad = LoadYAML(dir.Write("bad.yaml", "concurrency: x\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parsing config \"" + dir.file("bad.yaml") +
                                       "\": line 1: concurrency: expected an integer, got \"x\"");
  // The parse error stays reachable as the cause, besides being part of the message.
  ASSERT_NE(bad.error().cause(), nullptr);

  auto good = LoadYAML(dir.Write("good.yaml", "effect: beep\n"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->effect, "beep");
}

class ConfigFile : public ::testing::Test {
 protected:
  fs::path Dir() const { return home_.path() / ".quelvox"; }
  fs::path File() const { return Dir() / "config.yaml"; }
  // The mode is set after writing, because a new file's mode depends on the umask and an existing
  // file keeps the one it had.
  void WriteFile(const std::string& text, mode_t mode = 0600) {
    fs::create_directories(Dir());
    std::ofstream(File()) << text;
    ::chmod(File().c_str(), mode);
  }
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir())) names.push_back(e.path().filename().string());
    return names;
  }

  TempHome home_;
};

TEST_F(ConfigFile, PathsAndDefaultLoad) {
  EXPECT_EQ(*ConfigDir(), (home_.path() / ".quelvox").string());
  EXPECT_EQ(*ConfigPath(), File().string());
  std::string warnings;
  // The sink refers to the local `warnings`, so the old sink must be back in place before this
  // test returns.
  LogSink old = SetLogSink([&](std::string_view line) { warnings += line; });
  EXPECT_FALSE(LoadYAMLDefault());  // no file: nothing to say
  EXPECT_EQ(warnings, "");
  WriteFile("concurrency: [2]\n");
  EXPECT_FALSE(LoadYAMLDefault());  // malformed: skipped with a word
  SetLogSink(old);
  EXPECT_THAT(warnings, StartsWith("warning: ignoring the config file: parsing config \"" + File().string()));
  WriteFile("concurrency: 2\n");
  ASSERT_TRUE(LoadYAMLDefault());
  EXPECT_EQ(LoadYAMLDefault()->concurrency, 2);
}

TEST_F(ConfigFile, SaveCreatesAPrivateDirectoryAndFile) {
  CLIConfig c;
  c.provider = "openai";
  c.openai_api_key = "sk-secret";
  ASSERT_TRUE(Save(c));
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  EXPECT_EQ(ModeOf(File()), 0600u);
  auto back = LoadYAML(File().string());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // Nothing but the config file may remain, so any helper file used for writing has to be gone.
  EXPECT_THAT(DirEntries(), ::testing::ElementsAre("config.yaml"));
}

TEST_F(ConfigFile, SaveNarrowsWiderPermissions) {
  WriteFile("provider: openai\n", 0644);
  ::chmod(Dir().c_str(), 0755);
  // Even a record with nothing set rewrites the file, and the permissions of both directory and
  // file are narrowed on the way.
  ASSERT_TRUE(Save(CLIConfig{}));
  EXPECT_EQ(ModeOf(Dir()), 0700u);
  EXPECT_EQ(ModeOf(File()), 0600u);
}

// Unset fields keep the file's value, and set ones replace it: provider changes to "openai" while
// the key and the words stay. It also means that `recursive`, false in the record, does not switch
// off the true in the file.
TEST_F(ConfigFile, SaveKeepsWhatTheRecordLeavesUnset) {
  WriteFile("provider: elevenlabs\nelevenlabs_api_key: el-key\nrecursive: true\nbad_words: [heck]\n");
  CLIConfig c;
  c.provider = "openai";
  ASSERT_TRUE(Save(c));
  auto back = LoadYAML(File().string());
  ASSERT_TRUE(back);
  CLIConfig want;
  want.provider = "openai";
  want.elevenlabs_api_key = "el-key";
  want.recursive = true;
  want.bad_words = {"heck"};
  EXPECT_EQ(*back, want);
}

TEST_F(ConfigFile, SaveRefusesAnExistingFileItCannotReadOrParse) {
  WriteFile("provider: openai\nconcurrency: many\n");
  auto st = Save(CLIConfig{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "cannot parse existing config: line 2: concurrency: expected an integer, got \"many\"");
  // Writing anyway would lose whatever the unparsed file held, so it has to stay byte for byte as
  // it was.
  EXPECT_EQ(ReadFile(File().string()), "provider: openai\nconcurrency: many\n");

  fs::remove(File());
  // A directory can be opened for reading but not read, which is why the message says "read" and
  // not "open".
  fs::create_directory(File());
  st = Save(CLIConfig{});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              StartsWith("cannot read existing config: read " + File().string() + ": "));
}

TEST_F(ConfigFile, SaveReportsAConfigDirectoryItCannotCreate) {
  // The file takes the name of the config directory, so mkdir cannot succeed.
  std::ofstream(Dir()) << "a file in the way";
  auto st = Save(CLIConfig{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "cannot create config directory: mkdir " + Dir().string() + ": Not a directory");
}

TEST_F(ConfigFile, AFailedWriteLeavesTheOldFileWhole) {
  const std::string old = "provider: elevenlabs\nelevenlabs_api_key: el-key\n";
  WriteFile(old);
  CLIConfig c;
  c.openai_api_key = "sk-new";
  // Cap the size of written files so that the new file cannot be written in full.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error that Save can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 32 bytes is less than the old file's 48, so no complete config fits. Only the soft limit is
  // lowered, since an unprivileged process could not raise the hard one again.
  small.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = Save(c);
  // The limit and the handler are restored before the first assertion, which may leave the test
  // early and would otherwise leave both changed for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("cannot write config: write "));
  EXPECT_EQ(ReadFile(File().string()), old);
  // The part that was written before the failure must not stay behind under another name.
  EXPECT_THAT(DirEntries(), ::testing::ElementsAre("config.yaml"));
}

// Replacing the path itself would turn the link into a regular file and leave the target out of
// date. The link must survive, and the target must hold the merge of its old provider and the new
// effect.
TEST_F(ConfigFile, SaveWritesThroughASymlinkedConfig) {
  TempDir dotfiles;
  std::string target = dotfiles.Write("quelvox.yaml", "provider: openai\n");
  fs::create_directories(Dir());
  fs::create_symlink(target, File());
  CLIConfig c;
  c.effect = "beep";
  ASSERT_TRUE(Save(c));
  EXPECT_TRUE(fs::is_symlink(File()));
  auto back = LoadYAML(target);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->provider, "openai");
  EXPECT_EQ(back->effect, "beep");
}

}  // namespace
}  // namespace quelvox
