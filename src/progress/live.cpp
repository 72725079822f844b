#include "progress/live.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/env.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace quelvox {
namespace {

constexpr int kMinWidth = 20;
constexpr std::string_view kEllipsis = "\u2026";

// The byte offsets at which each code point of `s` starts.
std::vector<size_t> codePointStarts(std::string_view s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    i += DecodeUTF8(s.substr(i)).second;
  }
  return starts;
}

size_t columns(std::string_view s) { return codePointStarts(s).size(); }

// The last `keep` code points of `s`, after an ellipsis when anything was cut.
std::string keepTail(std::string_view s, size_t keep) {
  std::vector<size_t> starts = codePointStarts(s);
  if (starts.size() <= keep) return std::string(s);
  if (keep == 0) return "";
  return std::string(kEllipsis) + std::string(s.substr(starts[starts.size() - keep + 1]));
}

// The first `keep` code points of `s`.
std::string keepHead(std::string_view s, size_t keep) {
  std::vector<size_t> starts = codePointStarts(s);
  if (starts.size() <= keep) return std::string(s);
  return std::string(s.substr(0, starts[keep]));
}

}  // namespace

std::vector<std::string> LiveLines(const std::vector<LiveFile>& files, int done, int failed, int total,
                                   int width) {
  size_t room = static_cast<size_t>(std::max(width, kMinWidth) - 1);
  std::vector<std::string> lines;
  for (const LiveFile& f : files) {
    std::string head = fmt::format("[{}/{}] ", f.index, total);
    std::string tail = ": " + f.stage;
    if (f.fraction >= 0) tail += fmt::format(" {}%", static_cast<int>(std::min(f.fraction, 1.0) * 100));
    std::string name = BaseName(f.name);
    size_t fixed = columns(head) + columns(tail);
    name = fixed < room ? keepTail(name, room - fixed) : "";
    lines.push_back(keepHead(head + name + tail, room));
  }
  if (total > 1)
    lines.push_back(keepHead(fmt::format("done {}, failed {}, total {}", done, failed, total), room));
  return lines;
}

bool LiveDisplayWanted(bool json_mode, int fd) {
  if (json_mode || !::isatty(fd)) return false;
  std::string term = GetEnv("TERM");
  return !term.empty() && term != "dumb";
}

int TerminalWidth(int fd) {
  struct winsize ws {};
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
  it->second.fraction = -1;
}

bool LiveDisplay::Fraction(int index, double fraction) {
  auto it = files_.find(index);
  if (it == files_.end()) return false;
  int before = static_cast<int>(it->second.fraction * 100);
  it->second.fraction = std::clamp(fraction, 0.0, 1.0);
  if (static_cast<int>(it->second.fraction * 100) == before) return false;
  return now_() - last_draw_ >= interval_;
}

void LiveDisplay::End(int index, bool failed) {
  if (files_.erase(index) == 0) return;
  ++(failed ? failed_ : done_);
}

std::string LiveDisplay::Erase() {
  if (drawn_lines_ == 0) return "";
  std::string text = fmt::format("\r\x1b[{}A\x1b[J", drawn_lines_);
  drawn_lines_ = 0;
  return text;
}

std::string LiveDisplay::Draw() {
  if (files_.empty()) return "";
  std::vector<LiveFile> files;
  for (const auto& [index, f] : files_) files.push_back(f);
  std::string text;
  for (const std::string& line : LiveLines(files, done_, failed_, total_, width_())) text += line + "\n";
  drawn_lines_ = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  last_draw_ = now_();
  return text;
}

}  // namespace quelvox
