#include "progress/live.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/env.h"
#include "base/paths.h"
#include "base/terminal_text.h"

namespace quelvox {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

// `name` in at most `columns` columns: whole when it fits, else an ellipsis and its end, which
// tells files apart more often than its start.
std::string fitName(std::string_view name, size_t columns) {
  if (TextColumns(name) <= columns) return std::string(name);
  if (columns == 0) return "";
  return std::string(kEllipsis) + std::string(FitTail(name, columns - 1));
}

std::string fileLine(const LiveFile& f, int total, size_t room) {
  std::string head = fmt::format("[{}/{}] ", f.index, total);
  std::string tail = ": " + EscapeControls(f.stage);
  if (f.fraction >= 0) tail += fmt::format(" {}%", static_cast<int>(std::min(f.fraction, 1.0) * 100));
  size_t fixed = TextColumns(head) + TextColumns(tail);
  std::string name = fixed < room ? fitName(EscapeControls(BaseName(f.name)), room - fixed) : "";
  return std::string(FitHead(head + name + tail, room));
}

}  // namespace

std::vector<std::string> LiveLines(const std::vector<LiveFile>& files, int done, int failed, int total,
                                   int width) {
  // The last column stays free: a line that fills it would wrap on some terminals.
  size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
  std::vector<std::string> lines;
  for (const LiveFile& f : files) lines.push_back(fileLine(f, total, room));
  if (total > 1)
    lines.emplace_back(FitHead(fmt::format("done {}, failed {}, total {}", done, failed, total), room));
  return lines;
}

bool LiveDisplayWanted(bool json_mode, int fd) {
  if (json_mode || !::isatty(fd)) return false;
  std::string term = GetEnv("TERM");
  return !term.empty() && term != "dumb";
}

int TerminalWidth(int fd) {
  struct winsize ws {};
  // A terminal may report 0 columns, which counts as no answer.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  int cols = std::atoi(GetEnv("COLUMNS").c_str());
  return cols > 0 ? cols : 80;
}

LiveDisplay::LiveDisplay(int total, std::function<int()> width, Now now, std::chrono::milliseconds interval)
    : total_(total), width_(std::move(width)), now_(std::move(now)), interval_(interval) {}

void LiveDisplay::Begin(int index, std::string_view name) {
  files_[index] = LiveFile{index, std::string(name), "starting", -1};
}

void LiveDisplay::Stage(int index, std::string_view stage) {
  auto it = files_.find(index);
  if (it == files_.end()) return;
  it->second.stage = std::string(stage);
  // A percentage belongs to its stage, so a new stage starts without one.
  it->second.fraction = -1;
}

bool LiveDisplay::Fraction(int index, double fraction) {
  auto it = files_.find(index);
  // A length of zero makes a NaN, which has no percentage.
  if (it == files_.end() || std::isnan(fraction)) return false;
  int before = static_cast<int>(it->second.fraction * 100);
  it->second.fraction = std::clamp(fraction, 0.0, 1.0);
  if (static_cast<int>(it->second.fraction * 100) == before) return false;
  return now_() - last_draw_ >= interval_;
}

void LiveDisplay::End(int index, bool failed) {
  // An index that was never begun, or has already ended, changes neither count.
  if (files_.erase(index) == 0) return;
  ++(failed ? failed_ : done_);
}

std::string LiveDisplay::Erase() {
  if (drawn_lines_ == 0) return "";
  // Each drawn line ended with a new line, so the cursor is one row below the last: going up by
  // the count reaches the first.
  std::string text = fmt::format("\r\x1b[{}A\x1b[J", drawn_lines_);
  drawn_lines_ = 0;
  return text;
}

std::string LiveDisplay::Draw() {
  if (files_.empty()) return "";
  std::vector<LiveFile> files;
  for (const auto& [index, f] : files_) files.push_back(f);
  std::vector<std::string> lines = LiveLines(files, done_, failed_, total_, width_());
  // A terminal of one column has no room: blank lines would only push the stable ones away.
  if (lines.front().empty()) return "";
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  drawn_lines_ = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  last_draw_ = now_();
  return text;
}

}  // namespace quelvox
