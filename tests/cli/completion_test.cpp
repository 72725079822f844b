#include "cli/completion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/process.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

// The bash script's answers, from the real bash, for command lines typed in a folder that holds a
// name with a blank, an audio file in capitals, a text file and two folders.
TEST(CompletionTest, BashCompletesWhatEachPositionTakes) {
  testing::TempDir dir;
  dir.Write("My Song.mp3", "");
  dir.Write("other.WAV", "");
  dir.Write("notes.txt", "");
  dir.Write("album/x.mp3", "");
  Result<std::string> script = CompletionScript("bash");
  ASSERT_TRUE(script);
  std::string path = dir.Write("quelvox.bash", *script);
  struct Case {
    std::string line;  // the words typed, the last one being completed
    std::string want;  // the answers, one per line, sorted
  } cases[] = {
      {"quelvox clean ''", "My Song.mp3\nalbum\nother.WAV\n"},
      {"quelvox clean My", "My Song.mp3\n"},
      {"quelvox -v clean --eff", "--effect\n"},
      {"quelvox --json clean a.mp3 --effect b", "beep\n"},
      {"quelvox clean --format ''", "mp3\nopus\n"},
      {"quelvox clean --words-file no", "notes.txt\n"},
      {"quelvox clean --pad-ms ''", ""},
      {"quelvox -v c", "clean\ncompletion\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string body =
        "cd '" + dir.path().string() + "' && source '" + path + "' && COMP_WORDS=(" + c.line +
        ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _quelvox && "
        "{ [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort; }";
    ToolRun run = runCommand(Context::Background(), "bash", {"-c", body});
    ASSERT_TRUE(run.ok()) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, c.want);
  }
}

}  // namespace
}  // namespace quelvox
