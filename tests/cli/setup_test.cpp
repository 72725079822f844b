#include "cli/setup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::TempHome;

// Drives the dialogue with scripted answers; `key` is what the hidden prompt returns.
class SetupDialogue : public ::testing::Test {
 protected:
  Status Run(const std::string& answers, Result<std::string> key = std::string("sk-test-123456")) {
    // Replaces the text but not the stream's state flags, so a test that has put in_ into a failed
    // state must clear it before the next Run. Output in err_ is not reset here and piles up over
    // several runs.
    in_.str(answers);
    SetupTerminal term{in_, err_, [this] { return terminal_; },
                       [this, key] {
                         // Counted over all runs of one test, so that a test can prove a refusal
                         // came before the key was asked for.
                         ++secret_reads_;
                         return key;
                       }};
    return runSetup(term);
  }
  std::string ConfigFile() const { return (home_.path() / ".quelvox" / "config.yaml").string(); }
  CLIConfig Saved() const {
    // A file that cannot be loaded is reported here and answered with an empty record, so the
    // caller's comparison goes on without touching a missing value.
    auto c = LoadYAML(ConfigFile());
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(CLIConfig{});
  }

  TempHome home_;
  std::istringstream in_;
  std::ostringstream err_;
  bool terminal_ = true;
  int secret_reads_ = 0;
};

TEST_F(SetupDialogue, DefaultProviderTranscript) {
  // The three empty lines accept the default provider, upload format and save. The key arrives
  // through the hidden prompt instead, padded with spaces to show that it is trimmed before it is
  // masked and saved.
  ASSERT_TRUE(Run("\n\n\n", std::string("  el-abcdefghijkl  ")));
  // The whole transcript is compared, so any change of wording or order shows up here. Scripted
  // answers are not echoed, which is why one prompt runs straight into the next output.
  EXPECT_EQ(
      err_.str(),
      "\nQuelvox CLI Setup\n==================\n\nSelect a transcription provider:\n"
      "  1) ElevenLabs (default)\n  2) OpenAI Whisper\n  3) AssemblyAI\n  4) Quelvox (via backend API)\n"
      "  5) Local (offline, no account; English, PocketSphinx)\n\n"
      "Choice [1]: "
      "\nElevenLabs API key (input hidden): \n"
      "\nUse FLAC for uploads instead of Opus? (Opus is smaller, same quality) [y/N]: "
      "\nProvider: elevenlabs\nKey:      el-a...ijkl (saved to config)\nUpload:   Opus (default)\n"
      "\nSave to ~/.quelvox/config.yaml? [Y/n]: "
      "\n✓ Saved to " +
          ConfigFile() +
          "\n"
          "\nYou can now run:\n  quelvox clean audio.mp3\n\nTo override later:\n"
          "  export ELEVENLABS_API_KEY=new-key\n  quelvox setup\n\n");
  // Starting from an empty record makes the comparison also prove that no other setting was saved,
  // not even the upload default.
  CLIConfig want;
  want.provider = "elevenlabs";
  want.elevenlabs_api_key = "el-abcdefghijkl";
  EXPECT_EQ(Saved(), want);
}

TEST_F(SetupDialogue, EachProviderSavesItsKeyOnly) {
  const struct {
    // One line per question: provider, upload format, save. The quelvox rows have a fourth, the
    // server URL, which comes right after the provider; left empty, it takes the default URL.
    const char* answers;
    const char* provider;
    // A pointer to member lets each row name the one key field that must be filled.
    std::string CLIConfig::*key;
    const char* variable;
    const char* server;  // saved backend URL, "" for none
  } cases[] = {
      {"1\nn\ny\n", "elevenlabs", &CLIConfig::elevenlabs_api_key, "ELEVENLABS_API_KEY", ""},
      {"2\n\n\n", "openai", &CLIConfig::openai_api_key, "OPENAI_API_KEY", ""},
      {"  3 \n\n\n", "assemblyai", &CLIConfig::assemblyai_api_key, "ASSEMBLY_API_KEY", ""},
      {"4\n\n\n\n", "quelvox", &CLIConfig::quelvox_api_key, "QUELVOX_API_KEY",
       kDefaultQuelvoxAPIBaseURL.data()},
      {"4\n http://127.0.0.1:9000 \n\n\n", "quelvox", &CLIConfig::quelvox_api_key, "QUELVOX_API_KEY",
       "http://127.0.0.1:9000"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answers);
    // Saving keeps settings that are already in the file, so without this the key from the
    // previous row would still be there and the comparison would fail.
    fs::remove_all(home_.path() / ".quelvox");
    err_.str("");
    ASSERT_TRUE(Run(tc.answers));
    CLIConfig want;
    want.provider = tc.provider;
    want.*(tc.key) = "sk-test-123456";
    want.quelvox_api_base_url = tc.server;
    EXPECT_EQ(Saved(), want);
    EXPECT_THAT(err_.str(), HasSubstr(std::string("export ") + tc.variable + "=new-key\n"));
    if (*tc.server) {
      // The prompt offers the default URL in both quelvox rows, also where another one is then
      // typed.
      EXPECT_THAT(err_.str(), HasSubstr(std::string("\nQuelvox server URL [") +
                                        kDefaultQuelvoxAPIBaseURL.data() + "]: "));
      EXPECT_THAT(err_.str(), HasSubstr(std::string("\nServer:   ") + tc.server + "\n"));
    } else {
      EXPECT_THAT(err_.str(), Not(HasSubstr("Server")));
    }
    // The summary may show the key only in its masked form, here sk-t...3456.
    EXPECT_THAT(err_.str(), Not(HasSubstr("sk-test-123456")));
  }
}

// The offline provider needs no key: no key or upload question, and nothing but the provider saved.
TEST_F(SetupDialogue, LocalProviderAsksNoKey) {
  // Two answers are enough, the provider and the save question. A further question would take the
  // empty line meant for the save.
  ASSERT_TRUE(Run("5\n\n"));
  EXPECT_EQ(secret_reads_, 0);
  CLIConfig want;
  want.provider = "local";
  EXPECT_EQ(Saved(), want);
  EXPECT_THAT(err_.str(), Not(HasSubstr("API key")));
  EXPECT_THAT(err_.str(), Not(HasSubstr("FLAC")));
  EXPECT_THAT(err_.str(), HasSubstr("\nProvider: local\n\nSave to ~/.quelvox/config.yaml? [Y/n]: "));
  EXPECT_THAT(err_.str(), HasSubstr("To change the provider later:\n  quelvox setup\n"));
}

TEST_F(SetupDialogue, FlacAnswers) {
  for (const char* yes : {"Y", "yes", " YES "}) {
    // Cleared so that the FLAC line found below comes from this pass and not from an earlier one.
    err_.str("");
    ASSERT_TRUE(Run(std::string("2\n") + yes + "\n\n")) << yes;
    EXPECT_TRUE(Saved().use_flac_intermediate) << yes;
    EXPECT_THAT(err_.str(), HasSubstr("Upload:   FLAC\n"));
    // A saved true would outlast a later no, because saving does not write a false over it. The
    // file has to be gone before the next pass, and before the loop of negative answers below.
    fs::remove_all(home_.path() / ".quelvox");
  }
  // An answer that is not understood, such as "sure", counts as no and does not lead to an error.
  for (const char* no : {"n", "no", "", "sure"}) {
    ASSERT_TRUE(Run(std::string("2\n") + no + "\n\n")) << no;
    EXPECT_FALSE(Saved().use_flac_intermediate) << no;
  }
}

TEST_F(SetupDialogue, RefusesBeforeAskingForTheKey) {
  const struct {
    bool terminal;
    const char* answers;
    const char* message;
  } cases[] = {
      {false, "1\n",
       "setup requires an interactive terminal; set API keys via environment variables or "
       "~/.quelvox/config.yaml instead"},
      {true, "6\n", "invalid choice \"6\"; enter 1, 2, 3, 4, or 5"},
      {true, " elevenlabs \n", "invalid choice \"elevenlabs\"; enter 1, 2, 3, 4, or 5"},
  };
  for (const auto& tc : cases) {
    terminal_ = tc.terminal;
    err_.str("");
    auto st = Run(tc.answers);
    ASSERT_FALSE(st);
    // The message quotes the trimmed choice: " elevenlabs " is reported as "elevenlabs". A
    // provider's name is not accepted in place of its number.
    EXPECT_EQ(st.error().message(), tc.message);
    EXPECT_EQ(secret_reads_, 0);
    // Without a terminal the dialogue ends before it prints even its heading.
    if (!tc.terminal) {
      EXPECT_EQ(err_.str(), "");
    }
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".quelvox"));
}

TEST_F(SetupDialogue, KeyErrors) {
  // A key of nothing but white space is trimmed to empty and refused.
  auto st = Run("1\n", std::string(" \t "));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "API key cannot be empty");

  // The prompt's own error is passed on behind a prefix that says which step failed.
  st = Run("1\n", Fail("end of input"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to read API key: end of input");
  EXPECT_FALSE(fs::exists(home_.path() / ".quelvox"));
}

TEST_F(SetupDialogue, DecliningKeepsTheFileUntouched) {
  fs::create_directories(home_.path() / ".quelvox");
  std::ofstream(ConfigFile()) << "provider: openai\n";
  // The key is still read before the final "n", and is then dropped.
  ASSERT_TRUE(Run("3\n\nn\n"));
  EXPECT_THAT(err_.str(), ::testing::EndsWith("[Y/n]: Aborted.\n"));
  EXPECT_EQ(ReadFile(ConfigFile()), "provider: openai\n");
}

TEST_F(SetupDialogue, EndOfInputAnswersWithWhatWasTyped) {
  ASSERT_TRUE(Run("2\ny"));  // no line feed after "y"; the save question then sees end of input
  // There is a file to load only because the missing answer to the save question counted as its
  // default, yes.
  CLIConfig saved = Saved();
  EXPECT_EQ(saved.provider, "openai");
  EXPECT_TRUE(saved.use_flac_intermediate);
}

TEST_F(SetupDialogue, ReadAndSaveFailures) {
  // A broken stream is an error, unlike the end of input, which counts as an answer.
  in_.setstate(std::ios::badbit);
  SetupTerminal term{in_, err_, [] { return true; }, [] { return Result<std::string>("k"); }};
  auto st = runSetup(term);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to read input: "));

  // Run replaces only the text, so the bad state set above would otherwise make this run fail at
  // its first read.
  in_.clear();
  // A plain file takes the directory's name, so all questions are answered and the failure comes
  // only at the save.
  std::ofstream((home_.path() / ".quelvox").string()) << "not a directory";
  st = Run("\n\n\n");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("failed to save config: cannot create config directory: "));
}

TEST(MaskKey, ShowsOnlyTheEnds) {
  // Up to 4 characters give only stars, 5 to 8 show two at each end, and from 9 on four at each
  // end: "abcdefghi" becomes abcd...fghi. The stars are four whatever the length, so the empty key
  // looks like "abcd".
  const struct {
    const char* key;
    const char* masked;
  } cases[] = {
      {"", "****"},
      {"abcd", "****"},
      {"abcde", "ab...de"},
      {"abcdef", "ab...ef"},
      {"abcdefgh", "ab...gh"},
      {"abcdefghi", "abcd...fghi"},
      {"sk-0123456789", "sk-0...6789"},
  };
  for (const auto& tc : cases) EXPECT_EQ(maskKey(tc.key), tc.masked) << tc.key;
}

// The hidden read on a real pseudo-terminal: nothing typed is echoed, and echo is back after.
TEST(ReadHiddenLine, DoesNotEchoAndRestoresTheTerminal) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // The slave side can be opened only after grantpt and unlockpt have prepared it.
  int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  auto echoing = [slave] {
    termios t;
    return ::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
  };
  ASSERT_TRUE(echoing());

  // Starts as a failure, so a reader that assigns nothing cannot pass. The thread writes it, and
  // the test looks at it only after the join.
  Result<std::string> line = Fail("not read");
  std::thread reader([&] { line = readHiddenLine(slave); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Text typed while echo is still on would be echoed by the terminal itself, so the test waits
  // until the reader has switched it off. The deadline keeps a reader that never does so from
  // hanging the test.
  while (echoing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Writing to the master side acts as typing. The line feed completes the line for the reader and
  // is not part of the result.
  ASSERT_EQ(::write(master, "hunter22\n", 9), 9);
  reader.join();

  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "hunter22");
  EXPECT_TRUE(echoing());
  // No output within 50 ms is fine too. If something does arrive, such as a bare line break, it
  // must not hold the typed text.
  pollfd p{master, POLLIN, 0};
  if (::poll(&p, 1, 50) == 1) {
    char buf[64];
    ssize_t n = ::read(master, buf, sizeof buf);
    // A failed read returns -1, which must not be turned into a huge length.
    EXPECT_THAT(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), Not(HasSubstr("hunter")));
  }
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace quelvox
