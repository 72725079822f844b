#include "progress/live.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "base/logger.h"
#include "base/terminal_text.h"
#include "progress/reporter.h"

namespace quelvox {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(LiveLines, FitsEachLineToTheTerminal) {
  struct Case {
    const char* what;
    std::vector<LiveFile> files;
    int done, failed, total, width;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"single file: no batch line, base name only",
       {{1, "/music/a/song.mp3", "transcribing", -1}},
       0,
       0,
       1,
       80,
       {"[1/1] song.mp3: transcribing"}},
      {"batch with a percentage",
       {{2, "b.mp3", "processing", 0.427}, {3, "c.mp3", "uploading", 1.5}},
       1,
       0,
       4,
       80,
       {"[2/4] b.mp3: processing 42%", "[3/4] c.mp3: uploading 100%", "done 1, failed 0, total 4"}},
      {"a long name gives way from the front, the line never fills the last column",
       {{1, "a-very-long-file-name-of-a-song.mp3", "processing", 0.5}},
       0,
       0,
       1,
       30,
       {"[1/1] \u2026ng.mp3: processing 50%"}},
      {"names count in code points, not bytes",
       {{1,
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9."
         "mp3",
         "detecting", -1}},
       0,
       0,
       1,
       30,
       {"[1/1] \u2026\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9.mp3: detecting"}},
      {"the name gives way first, then the line is cut at its end",
       {{1, "x.mp3", "preparing_instrumental", -1}},
       0,
       0,
       1,
       20,
       {"[1/1] : preparing_i"}},
      {"a narrow terminal keeps only what fits",
       {{1, "x.mp3", "detecting", -1}},
       0,
       0,
       2,
       5,
       {"[1/2", "done"}},
      {"wide characters take two columns; a cut leaves one free rather than split one",
       {{1, "\u65e5\u672c\u8a9e\u306e\u6b4c.mp3", "detecting", -1}},
       0,
       0,
       1,
       30,
       {"[1/1] \u2026\u8a9e\u306e\u6b4c.mp3: detecting"}},
      {"controls in a name are shown escaped and counted as written",
       {{1, "/m/\x1b]0;pwned\x07\x1b[2Ka.mp3", "detecting", -1}},
       0,
       0,
       1,
       80,
       {"[1/1] \\e]0;pwned\\x07\\e[2Ka.mp3: detecting"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LiveLines(c.files, c.done, c.failed, c.total, c.width), c.want);
  }
}

// Every line fits its terminal, for every width and every kind of name: wide characters count 2,
// combining marks 0, and no character is split or left unescaped.
TEST(LiveLines, EveryLineFitsEveryWidth) {
  const std::string names[] = {
      "a.mp3",
      "/music/A Very Long Album Name/07 - A Very Long Song Title (Live at the Hall).mp3",
      "\u65e5\u672c\u8a9e\u306e\u6b4c\u306e\u540d\u524d\u306f\u9577\u3044.mp3",
      "\U0001F3B5\U0001F525\U0001F1FA\U0001F1F8\U0001F468\u200d\U0001F469\u200d\U0001F467 mix.mp3",
      "Cafe\u0301 De\u0301ja\u0300 Vu\u0308\u0308\u0308.mp3",
      "\x1b]0;pwned\x07\x1b[2K\x1b[1A\r\nsong\x7f\xc2\x9b.mp3",
      "\xff\xe6\xbc broken \xed\xa0\x80.mp3",
  };
  auto columnsOf = [](const std::vector<std::string>& lines) {
    std::vector<size_t> columns;
    for (const std::string& line : lines) columns.push_back(TextColumns(line));
    return columns;
  };
  for (const std::string& name : names) {
    std::vector<LiveFile> files{{3, name, "preparing_instrumental", 0.42}, {12, name, "detecting", -1}};
    const std::vector<size_t> whole = columnsOf(LiveLines(files, 1, 0, 12, 1000));
    for (int width = 1; width <= 80; ++width) {
      SCOPED_TRACE(name + " in " + std::to_string(width) + " columns");
      const size_t room = static_cast<size_t>(width - 1);
      std::vector<std::string> lines = LiveLines(files, 1, 0, 12, width);
      ASSERT_EQ(lines.size(), 3u);
      for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        EXPECT_EQ(EscapeControls(line), line) << "a control or a split character in " << line;
        EXPECT_LE(TextColumns(line), room) << line;
        // Nothing is cut that would fit: at most one column is lost to a wide character.
        EXPECT_GE(TextColumns(line) + 1, std::min(whole[i], room)) << line;
      }
      if (width > 40) {
        EXPECT_THAT(lines[0], ::testing::EndsWith(": preparing_instrumental 42%"));
      }
    }
  }
}

// The callbacks hold this, so a FakeTerminal must stay where it was built; now and width come
// before display so that they are set first.
struct FakeTerminal {
  std::chrono::steady_clock::time_point now{};
  int width = 40;
  LiveDisplay display{3, [this] { return width; }, [this] { return now; }, 100ms};
};

TEST(LiveDisplay, DrawsErasesAndLimitsPercentageRedraws) {
  FakeTerminal t;
  EXPECT_EQ(t.display.Draw(), "");  // nothing in flight
  EXPECT_EQ(t.display.Erase(), "");
  t.display.Begin(1, "a.mp3");
  t.display.Begin(2, "b.mp3");
  EXPECT_EQ(t.display.Draw(), "[1/3] a.mp3: starting\n[2/3] b.mp3: starting\ndone 0, failed 0, total 3\n");
  EXPECT_EQ(t.display.Erase(), "\r\x1b[3A\x1b[J");
  EXPECT_EQ(t.display.Erase(), "");  // erased once

  t.display.Stage(1, "processing");
  t.display.Draw();
  EXPECT_FALSE(t.display.Fraction(1, 0.001));  // within the interval of the last draw
  EXPECT_FALSE(t.display.Fraction(1, 0.5));
  t.now += 150ms;
  EXPECT_TRUE(t.display.Fraction(1, 0.6));
  EXPECT_FALSE(t.display.Fraction(7, 0.9));  // a file not in flight

  t.display.End(1, false);
  t.display.End(2, true);
  t.display.End(2, true);  // counted once
  EXPECT_EQ(t.display.Draw(), "");
  t.display.Begin(3, "c.mp3");
  t.width = 20;
  EXPECT_EQ(t.display.Draw(), "[3/3] \u2026p3: starting\ndone 1, failed 1, t\n");
  // A terminal of one column has no room: nothing is drawn, so nothing is left to erase.
  t.width = 1;
  EXPECT_EQ(t.display.Erase() + t.display.Draw(), "\r\x1b[2A\x1b[J");
  EXPECT_EQ(t.display.Erase(), "");
  t.width = 40;
  // A stage of a file that lasts no time has no percentage to show.
  t.now += 1s;
  EXPECT_FALSE(t.display.Fraction(3, std::nan("")));
  EXPECT_EQ(t.display.Draw(), "[3/3] c.mp3: starting\ndone 1, failed 1, total 3\n");
}

// The reporter's stable lines read exactly as without the display once its escapes are taken out,
// and every line of the display is erased before the next stable line.
TEST(LiveReporter, StableLinesStayAsTheyAreAroundTheDisplay) {
  std::ostringstream out, warn;
  std::chrono::steady_clock::time_point now{};
  {
    Reporter r(false, 2, "1.0", "abc", out, out);
    r.ShowLive(std::make_unique<LiveDisplay>(
        2, [] { return 60; }, [&now] { return now; }, 100ms));
    EXPECT_TRUE(r.ShowsLive());
    r.Start("/m/a.mp3", 1);
    r.Progress("/m/a.mp3", "processing", 1);
    now += 1s;
    r.Fraction(1, 0.25);
    Diagnostic("warning: something to say");
    r.DoneWithAI("/m/a.mp3", "/m/a (clean).mp3", 1, 1, "", 2.0, {}, "");
    r.Start("/m/b.mp3", 2);
    r.Error("/m/b.mp3", "processing", "boom", 3, 2);
  }
  std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("[1/2] a.mp3: processing 25%\n"));
  std::string plain = std::regex_replace(text, std::regex("\r\x1b\\[[0-9]+A\x1b\\[J"), "");
  // Drawn lines are whole lines too; take them out to compare the stable text.
  plain = std::regex_replace(plain,
                             std::regex(R"(\[\d/2\] [ab]\.mp3: [^\n]*\n|done \d, failed \d, total 2\n)"), "");
  EXPECT_EQ(plain,
            "[1/2] /m/a.mp3\n"
            "warning: something to say\n"
            "[1/2] /m/a.mp3 \u2192 /m/a (clean).mp3 (1 words muted, 2.0s)\n"
            "[2/2] /m/b.mp3\n"
            "[2/2] /m/b.mp3 \u2192 ERROR: boom\n");
  // The display is gone at the end: the last thing written erases it.
  EXPECT_THAT(text.substr(text.rfind('\n') + 1), Not(HasSubstr("[")));
}

TEST(LiveReporter, JSONModeNeverShowsTheDisplay) {
  std::ostringstream out;
  Reporter r(true, 1, "1.0", "abc", out, out);
  r.ShowLive(std::make_unique<LiveDisplay>(
      1, [] { return 60; }, [] { return std::chrono::steady_clock::now(); }));
  EXPECT_FALSE(r.ShowsLive());
  r.Start("a.mp3", 1);
  r.Fraction(1, 0.5);
  EXPECT_THAT(out.str(), Not(HasSubstr("\x1b")));
}

}  // namespace
}  // namespace quelvox
