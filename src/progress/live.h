#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quelvox {

// The live status display of a text-mode run on a terminal: one line per file in flight (its
// stage, and a percentage where one is known) and, in a batch, a line with the done, failed and
// total counts. It is redrawn in place; the reporter erases it before each stable line and draws
// it again after, so the stable lines read exactly as they do without it.

// One file in flight.
struct LiveFile {
  int index = 0;
  std::string name;
  std::string stage;
  double fraction = -1;  // 0..1 when known, else negative
};

// The lines of the display, without escapes: "[i/n] name: stage 42%" for each file, in index
// order, then "done D, failed F, total N" when `total` is above 1. The name is the base name with
// its controls escaped (base/terminal_text.h). Each line fits in `width - 1` terminal columns,
// so that a full line never wraps: wide characters count 2, combining marks 0, and a cut never
// splits a character. The name gives way first, from its start ("…"); then the line is cut at its
// end. A width of 1 or less leaves every line empty.
std::vector<std::string> LiveLines(const std::vector<LiveFile>& files, int done, int failed, int total,
                                   int width);

// Whether the display may be drawn on file descriptor `fd`: not in JSON mode, `fd` is a terminal,
// and TERM is set and is not "dumb".
bool LiveDisplayWanted(bool json_mode, int fd);

// The columns of the terminal on `fd`; $COLUMNS, then 80, when it cannot be asked.
int TerminalWidth(int fd);

// The state of the display and the escape text that draws and erases it. Not thread-safe: the
// reporter calls it under its own lock. Texts returned are written by the caller as they are.
class LiveDisplay {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // `width` is asked at every draw; a percentage change is drawn at most once per `interval` by
  // `now` (stage changes and files coming or going are drawn at once).
  LiveDisplay(int total, std::function<int()> width, Now now,
              std::chrono::milliseconds interval = std::chrono::milliseconds(100));

  void Begin(int index, std::string_view name);
  void Stage(int index, std::string_view stage);
  // Returns whether the display should be redrawn now.
  bool Fraction(int index, double fraction);
  void End(int index, bool failed);

  // Erases what was drawn last ("" when nothing is drawn): the cursor returns to the start of the
  // first drawn line and everything below it is cleared.
  std::string Erase();
  // Draws the current state (each line followed by a new line) and remembers how many lines it
  // drew; "" when there is nothing to show or no room to show it.
  std::string Draw();

 private:
  int total_;
  std::function<int()> width_;
  Now now_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_draw_{};
  std::map<int, LiveFile> files_;
  int done_ = 0;
  int failed_ = 0;
  int drawn_lines_ = 0;
};

}  // namespace quelvox
