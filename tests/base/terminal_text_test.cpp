#include "base/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quelvox {
namespace {

using namespace std::string_literals;

TEST(EscapeControls, ShowsEveryControlAndKeepsPrintableText) {
  struct Case {
    std::string text, escaped, in_lines;
  };
  const Case cases[] = {
      {"Song & Dance\\1.mp3", "Song & Dance\\1.mp3", "Song & Dance\\1.mp3"},
      // A window title, then an erase of the line and of the one above it.
      {"\x1b]0;pwned\x07\x1b[2K\x1b[1Asong.mp3", "\\e]0;pwned\\x07\\e[2K\\e[1Asong.mp3",
       "\\e]0;pwned\\x07\\e[2K\\e[1Asong.mp3"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d", "a\nb\\x0dc\\x09d"},
      {"nul\0del\x7f"s, "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
      // C1 controls: CSI written in UTF-8, and as the lone byte an 8-bit terminal reads.
      {"\xc2\x9b"
       "2J and \x9b"
       "2J",
       "\\x9b2J and \\x9b2J", "\\x9b2J and \\x9b2J"},
      // Bytes outside UTF-8: a stray byte, a sequence cut short, an encoded surrogate.
      {"\xff|\xe6\xbc|\xed\xa0\x80", "\\xff|\\xe6\\xbc|\\xed\\xa0\\x80", "\\xff|\\xe6\\xbc|\\xed\\xa0\\x80"},
      {"\u00a0caf\u00e9 \u65e5\u672c \U0001F3B5 e\u0301 \ufffd",
       "\u00a0caf\u00e9 \u65e5\u672c \U0001F3B5 e\u0301 \ufffd",
       "\u00a0caf\u00e9 \u65e5\u672c \U0001F3B5 e\u0301 \ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EscapeControls(c.text), c.escaped);
    EXPECT_EQ(EscapeControlsInLines(c.text), c.in_lines);
    EXPECT_EQ(EscapeControls(c.escaped), c.escaped);  // escaping twice changes nothing
  }
}

TEST(CodePointColumns, CountsWhatATerminalDraws) {
  struct Case {
    uint32_t cp;
    int columns;
  };
  const Case cases[] = {
      {'a', 1},     {0x1B, 1},    {0xAD, 1},    {0xE9, 1},    {0x2026, 1},  {0x0600, 1},  {0xFFFD, 1},
      {0x300, 0},   {0x36F, 0},   {0x370, 1},   {0x200D, 0},  {0xFE0F, 0},  {0x1160, 0},  {0x11FF, 0},
      {0xE0001, 0}, {0xE01EF, 0}, {0x1100, 2},  {0x4E2D, 2},  {0x9FFF, 2},  {0xAC00, 2},  {0x3000, 2},
      {0xFF21, 2},  {0x1F600, 2}, {0x1F3B5, 2}, {0x1F1FA, 2}, {0x20000, 2}, {0x3FFFD, 2}, {0x10FFFF, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodePointColumns(c.cp), c.columns) << std::hex << c.cp;
  }
  EXPECT_EQ(TextColumns("e\u0301\u65e5\U0001F600\xff"), 6u);
}

TEST(FitText, CutsBetweenCharactersAndKeepsMarksWithTheirLetter) {
  struct Case {
    const char* text;
    size_t columns;
    const char* head;
    const char* tail;
  };
  const Case cases[] = {
      {"abc", 5, "abc", "abc"},
      {"abc", 2, "ab", "bc"},
      {"abc", 0, "", ""},
      // A wide character that does not fit whole is left out, leaving a column free.
      {"\u65e5\u672c\u8a9e", 3, "\u65e5", "\u8a9e"},
      {"\u65e5\u672c\u8a9e", 1, "", ""},
      {"a\U0001F3B5b", 2, "a", "b"},
      // The accent after a kept letter stays; a tail never starts with a lone accent.
      {"e\u0301x", 1, "e\u0301", "x"},
      {"xe\u0301", 1, "x", "e\u0301"},
      {"ab\u0301", 0, "", ""},
      {"\u0301\u0301", 3, "\u0301\u0301", ""},
      // Stray bytes count one column each.
      {"\xe6\xbc"
       "a",
       2, "\xe6\xbc",
       "\xbc"
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.columns));
    EXPECT_EQ(FitHead(c.text, c.columns), c.head);
    EXPECT_EQ(FitTail(c.text, c.columns), c.tail);
  }
}

}  // namespace
}  // namespace quelvox
