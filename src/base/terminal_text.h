#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelvox {

// Text on its way to a terminal. A file name or a server's message may hold escape sequences
// that set the window title or erase earlier lines; the text lines of a run show them escaped
// instead, so every line reads as it was written. JSON events escape controls on their own.

// `text` with every control escaped: ESC as "\e"; other C0 controls (BEL as "\x07", line feed
// as "\x0a"), DEL and C1 controls as "\xNN" of the code point; each byte outside valid UTF-8 as
// "\xNN" of the byte. Everything else, backslashes included, is kept. For names and other one-line
// fields: a name cannot start a line of its own.
std::string EscapeControls(std::string_view text);

// EscapeControls with line feeds kept: for messages and texts of several lines.
std::string EscapeControlsInLines(std::string_view text);

// The terminal columns of code point `cp`: 0 for combining marks, format characters (zero-width
// joiner, variation selectors) and the vowels and finals of conjoining Hangul; 2 for wide and
// fullwidth characters (CJK, most emoji, regional indicators); 1 for everything else. Controls
// count 1 here; escape them first.
int CodePointColumns(uint32_t cp);

// The terminal columns of `text`, the sum of CodePointColumns over its code points. A byte outside
// valid UTF-8 counts 1.
size_t TextColumns(std::string_view text);

// The longest start of `text` that fits in `columns` columns, cut between code points. Marks of
// zero width after the last kept character stay with it.
std::string_view FitHead(std::string_view text, size_t columns);

// The longest end of `text` that fits in `columns` columns, cut between code points. It never
// starts with a mark of zero width, which would lose the character it belongs to.
std::string_view FitTail(std::string_view text, size_t columns);

}  // namespace quelvox
