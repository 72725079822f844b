#include "cli/command_line.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "transcribe/provider.h"

namespace quelvox {
namespace {

// The usual long/short flag conventions: joined values, combined short booleans, "=false" to
// switch a boolean off, and the last repetition winning.
TEST(ParseCommandLineTest, FlagConventions) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> args;             // positional arguments of clean
    std::map<std::string, std::string> flags;  // flags given (subset checked)
    std::vector<std::string> absent = {};      // flags that must not be set
    bool verbose = false;
  };
  const Case cases[] = {
      {{"clean", "song.mp3", "-r=false", "-o", "out.mp3"},
       {"song.mp3"},
       {{"recursive", "false"}, {"output", "out.mp3"}}},
      {{"clean", "dir", "-r=true"}, {"dir"}, {{"recursive", "true"}}},
      {{"clean", "dir", "--recursive=false"}, {"dir"}, {{"recursive", "false"}}},
      {{"clean", "song.mp3", "-v=true"}, {"song.mp3"}, {}, {"verbose"}, true},
      {{"clean", "dir", "-rv"}, {"dir"}, {{"recursive", "true"}}, {}, true},
      {{"clean", "dir", "-rj2"}, {"dir"}, {{"recursive", "true"}, {"concurrency", "2"}}},
      {{"clean", "dir", "-rj", "3"}, {"dir"}, {{"recursive", "true"}, {"concurrency", "3"}}},
      {{"clean", "dir", "-j=4"}, {"dir"}, {{"concurrency", "4"}}},
      {{"clean", "a.mp3", "--provider", "openai", "--provider", "elevenlabs"},
       {"a.mp3"},
       {{"provider", "elevenlabs"}}},
      {{"clean", "a.mp3", "-j", "2", "-j", "5", "-r", "-r"},
       {"a.mp3"},
       {{"concurrency", "5"}, {"recursive", "true"}}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.argv) line += a + " ";
    auto inv = ParseCommandLine(c.argv);
    ASSERT_TRUE(inv) << line << ": " << inv.error().message();
    EXPECT_EQ(inv->command, Command::kClean) << line;
    EXPECT_EQ(inv->args, c.args) << line;
    for (const auto& [k, v] : c.flags) EXPECT_EQ(FlagString(*inv, k), v) << line << " --" << k;
    for (const auto& k : c.absent) EXPECT_FALSE(FlagSet(*inv, k)) << line << " --" << k;
    EXPECT_EQ(inv->verbose, c.verbose) << line;
  }
}

TEST(ParseCommandLineTest, RefusesWhatTheConventionsDoNotAllow) {
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"clean", "a.mp3", "-rx"},       // unknown letter in a group
           {"clean", "a.mp3", "-v=maybe"},  // not a boolean
           {"clean", "a.mp3", "-j=two"},    // not an integer
           {"clean", "a.mp3", "--recursive=2x"},
       }) {
    EXPECT_FALSE(ParseCommandLine(argv)) << argv[2];
  }
}

}  // namespace
}  // namespace quelvox

namespace quelvox {
namespace {

// The root help names every variable a user can set: each setting's, each provider's base URL,
// and the few read directly.
TEST(HelpScreenTest, RootHelpListsEveryVariable) {
  std::string help = HelpScreen(Command::kRoot);
  std::vector<std::string> names = {"FFMPEG_PATH", "QUELVOX_MAX_SONG_MINUTES", "QUELVOX_WORDS_BASE_URL"};
  for (const Setting& s : Settings()) {
    if (!s.env.empty()) names.emplace_back(s.env);
  }
  for (const Provider& p : Providers()) {
    if (!p.base_url_variable.empty()) names.emplace_back(p.base_url_variable);
  }
  for (const std::string& name : names) EXPECT_NE(help.find("  " + name + " "), std::string::npos) << name;
}

}  // namespace
}  // namespace quelvox
