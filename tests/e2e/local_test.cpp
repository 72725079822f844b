// Clean runs of the built binary with the offline provider: real speech, no key, no network.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "support/audio.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quelvox::testing {
namespace {

// Two spoken files cleaned at once by two workers, each with its own decoder: every profane word
// is found in its own file and is silent in the output, while the words around it stay.
TEST(LocalCleanTest, BatchOfSpokenFilesIsCleanedOfflineInParallel) {
  TempDir home, dir;
  struct Song {
    std::string name, text;
    size_t bad;   // index of the profane word in text
    size_t keep;  // index of a clean word away from it
    std::vector<SpokenWord> truth;
  };
  std::vector<Song> songs = {{"first.mp3", "well damn that was a good day", 1, 5, {}},
                             {"second.mp3", "I do not give a shit about it", 5, 2, {}}};
  std::filesystem::create_directories(dir.path() / "in");
  for (Song& s : songs) {
    std::string wav = dir.file(s.name + ".wav");
    s.truth = MakeFliteSpeech(wav, s.text);
    RunFFmpeg({"-i", wav, "-ar", "44100", "-ac", "2", "-y", (dir.path() / "in" / s.name).string()});
  }

  RunOptions opts;
  opts.env["HOME"] = home.path().string();
  for (const char* key : {"OPENAI_API_KEY", "ELEVENLABS_API_KEY", "ASSEMBLY_API_KEY", "QUELVOX_API_KEY"})
    opts.env[key] = std::nullopt;
  opts.cwd = dir.path().string();
  auto r = RunQuelvox({"clean", "in", "--provider", "local", "--concurrency", "2", "--json",
                       "--badwords-file", dir.Write("bad.txt", "damn\nshit\n"), "--output-dir", "out"},
                      opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  std::vector<std::string> kinds;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line);
    kinds.push_back(event["event"]);
    if (event["event"] == "done") {
      EXPECT_EQ(event["words_muted"], 1) << line;
    }
  }
  // Both files are under way before either is done.
  auto first_done = std::find(kinds.begin(), kinds.end(), "done");
  EXPECT_EQ(std::count(kinds.begin(), first_done, "start"), 2);

  for (const Song& s : songs) {
    SCOPED_TRACE(s.name);
    std::string stem = s.name.substr(0, s.name.find('.'));
    auto pcm = DecodePCM((dir.path() / "out" / (stem + " (clean).mp3")).string(), 16000, 1);
    const SpokenWord& bad = s.truth[s.bad];
    const SpokenWord& kept = s.truth[s.keep];
    // The inner part of the word: the found times may be off by up to 0.2 s at either end.
    EXPECT_LT(DBFS(RMS(pcm, bad.start + 0.05, bad.end - 0.05, 16000)), -60);
    EXPECT_GT(DBFS(RMS(pcm, kept.start, kept.end, 16000)), -40);
  }
}

// An offline run asks no server for the word list: a host that would accept the connection and
// never answer is never reached, and one short line says which list was used.
TEST(LocalCleanTest, OfflineRunMakesNoNetworkCall) {
  TempDir home, dir;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string silent_host = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  MakeSine(dir.file("song.wav"), 2);
  RunOptions opts;
  opts.env["HOME"] = home.path().string();
  opts.env["QUELVOX_WORDS_BASE_URL"] = silent_host;
  opts.env["QUELVOX_API_BASE_URL"] = silent_host;
  opts.cwd = dir.path().string();
  auto r = RunQuelvox({"clean", "song.wav", "--provider", "local", "--dry-run"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("note: offline run: using the built-in word list\n"));
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("PocketBase")));
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "a connection was made";
  ::close(listener);
}

// The engine a user gets: whisper when a model is installed or given, PocketSphinx when asked for
// or when no model is found (with a note on how to get whisper), and an error when whisper is
// asked for without a model. Each clean run mutes the profane word.
TEST(LocalCleanTest, EachEngineCleansAndTheChoiceIsExplained) {
  TempDir dir, no_models;
  std::string wav = dir.file("speech.wav"), song = dir.file("song.mp3");
  auto truth = MakeFliteSpeech(wav, "I do not give a shit about it");
  RunFFmpeg({"-i", wav, "-ar", "44100", "-ac", "2", "-y", song});
  std::string bad = dir.Write("bad.txt", "shit\n");
  // The model scripts/install-deps installs, where the binary finds it under any HOME.
  std::string installed;
  for (const char* root : {"/usr/local/share", "/usr/share"}) {
    std::string path = std::string(root) + "/quelvox/models/ggml-tiny-q8_0.bin";
    if (installed.empty() && std::filesystem::exists(path)) installed = path;
  }
  std::string skipped;
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool models_hidden;  // the data folders hold no model
    bool needs_model;
    std::string log;  // expected in standard error
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"pocketsphinx asked for",
       {"--local-engine", "pocketsphinx"},
       false,
       false,
       "[local] engine: pocketsphinx\n",
       0},
      {"no model found",
       {},
       true,
       false,
       "note: offline run: using PocketSphinx; no whisper model found in ",
       0},
      {"whisper found", {}, false, true, "[local] engine: whisper, model " + installed, 0},
      {"model given",
       {"--local-model", installed, "--local-threads", "1"},
       true,
       true,
       "[local] engine: whisper, model " + installed + ", 1 threads\n",
       0},
      {"whisper without a model",
       {"--local-engine", "whisper"},
       true,
       false,
       "no whisper model found in ",
       1},
      {"unknown engine",
       {"--local-engine", "vosk"},
       false,
       false,
       "unknown local engine \"vosk\"; valid engines: whisper, pocketsphinx",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_model && installed.empty()) {
      skipped += " " + c.name + ";";
      continue;
    }
    TempDir home;
    RunOptions opts;
    opts.env["HOME"] = home.path().string();
    opts.env["XDG_DATA_HOME"] = std::nullopt;
    if (c.models_hidden) opts.env["XDG_DATA_DIRS"] = no_models.path().string();
    std::string out = dir.file("out.mp3");
    std::filesystem::remove(out);
    std::vector<std::string> args = {"clean",           song, "--provider", "local", "--verbose",
                                     "--badwords-file", bad,  "-o",         out};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = RunQuelvox(args, opts);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.log));
    if (c.exit_code != 0) continue;
    auto pcm = DecodePCM(out, 16000, 1);
    EXPECT_LT(DBFS(RMS(pcm, truth[5].start + 0.05, truth[5].end - 0.05, 16000)), -60);
    EXPECT_GT(DBFS(RMS(pcm, truth[2].start, truth[2].end, 16000)), -40);
  }
  if (!skipped.empty())
    GTEST_SKIP() << "no whisper model in /usr/local/share or /usr/share (scripts/install-deps fetches it); "
                    "cases not run:"
                 << skipped;
}

}  // namespace
}  // namespace quelvox::testing
