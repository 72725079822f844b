// What the built binary writes to a terminal: names that carry escape sequences, and the live
// status line on terminals of every size.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/terminal_text.h"
#include "support/audio.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quelvox::testing {
namespace {

using ::testing::HasSubstr;

// Sets the window title, moves up a line and erases it: enough to hide the line above.
const std::string kHostile = "\x1b]0;pwned\x07\x1b[1A\x1b[2K";

// The bytes of `text` that a terminal would obey, as "\xNN" for the failure message; line feeds
// and, when `terminal` is set, the carriage returns the terminal adds to them are left out.
std::string ControlBytes(const std::string& text, bool terminal) {
  std::string found;
  for (unsigned char c : text) {
    if (c == '\n' || (terminal && c == '\r')) continue;
    if (c < 0x20 || c == 0x7f) found += fmt::format("\\x{:02x}", c);
  }
  return found;
}

// The display's own escapes: erase what was drawn, "\r\x1b[<lines>A\x1b[J".
const std::regex kErase("\r\x1b\\[([0-9]+)A\x1b\\[J");

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("t.json", R"({"words":[{"word":"damn","start":0.5,"end":1.0}]})");
    dir_.Write("w.json", R"([{"word":"damn","start":0.5,"end":1.0}])");
    dir_.Write("bad.txt", "damn\n");
  }
  RunResult Run(std::vector<std::string> args, int columns = 0) {
    RunOptions opts;
    opts.env["HOME"] = home_.path().string();
    opts.env["TERM"] = "xterm";
    opts.cwd = dir_.path().string();
    opts.terminal = columns > 0;
    opts.terminal_columns = columns;
    return RunQuelvox(args, opts);
  }

  TempDir home_, dir_;
};

// A real file whose name sets the title and erases a line: every text line shows the name
// escaped, to a file and to a terminal, when the file is cleaned and when it fails.
TEST_F(TerminalTest, NamesWithEscapesAreShownNotObeyed) {
  const std::string song = kHostile + "song.wav";
  const std::string noise = kHostile + "noise.mp3";
  MakeSine(dir_.file(song), 3);
  dir_.Write(noise, "this is not audio");
  const std::string shown = "\\e]0;pwned\\x07\\e[1A\\e[2K";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string line;
  };
  const Case cases[] = {
      {{"clean", song, "--transcript", "t.json", "--badwords-file", "bad.txt"},
       0,
       "\u2192 " + dir_.file(shown + "song (clean).mp3") + " (1 words muted"},
      {{"clean", noise, "--words-file", "w.json"}, 1, dir_.file(shown + "noise.mp3") + " \u2192 ERROR: "},
      // The final line quotes the name too.
      {{"clean", song, "--words-file", kHostile + "nope.json"}, 4, "Error: cannot read words file"},
  };
  for (const Case& c : cases) {
    for (int columns : {0, 30}) {
      SCOPED_TRACE(EscapeControls(c.args[1]) + (columns ? " on a terminal" : " to a file"));
      RunResult r = Run(c.args, columns);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
      EXPECT_THAT(r.err, HasSubstr(c.line));
      std::string text = std::regex_replace(r.err, kErase, "");
      EXPECT_EQ(ControlBytes(text, columns > 0), "") << r.err;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.file(kHostile + "song (clean).mp3")));
}

// The live line fits every terminal, however narrow and whatever the name: each drawn line takes
// at most the columns but one, and the program ends as it would without the display.
TEST_F(TerminalTest, LiveLineFitsNarrowTerminals) {
  const std::string song = "\u65e5\u672c\u8a9e\u306e\u6b4c \U0001F3B5 Cafe\u0301 " + kHostile + ".wav";
  MakeSine(dir_.file(song), 8, 440, 44100, 2, 0.5);
  for (int columns : {1, 2, 9, 19, 20, 21, 23, 24, 25, 27, 33, 40}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    RunResult r = Run({"clean", song, "--transcript", "t.json", "--badwords-file", "bad.txt"}, columns);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The lines just before each erase are the display; the erase says how many there were.
    size_t drawn = 0;
    size_t from = 0;
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), kErase); it != std::sregex_iterator();
         ++it) {
      std::vector<std::string> lines;
      std::string segment = r.err.substr(from, static_cast<size_t>(it->position()) - from);
      for (size_t at = 0, end; (end = segment.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(segment.substr(at, end - at));
      size_t count = std::stoul((*it)[1]);
      ASSERT_LE(count, lines.size()) << segment;
      for (size_t i = lines.size() - count; i < lines.size(); ++i) {
        EXPECT_LE(TextColumns(lines[i]), static_cast<size_t>(columns - 1)) << lines[i];
        EXPECT_EQ(ControlBytes(lines[i], false), "") << lines[i];
        ++drawn;
      }
      from = static_cast<size_t>(it->position() + it->length());
    }
    if (columns > 1) {
      EXPECT_GT(drawn, 0u) << r.err;
    }
  }
}

}  // namespace
}  // namespace quelvox::testing
