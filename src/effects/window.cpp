/*
 * Turns word times into padded windows and joins windows that meet. ProtectedWindows runs each
 * word through WindowForWord, drops words without a window and merges the rest. The padding choice
 * is process-wide state, so a window depends on whether SetPadding ran before it was computed.
 */
#include "effects/window.h"

#include <algorithm>
#include <cmath>

namespace quelvox {

namespace {

constexpr double kShortestWindow = 0.01;
constexpr double kMergeTolerance = 0.01;

// Written once at start-up, before any thread reads it.
std::optional<Padding>& chosenPadding() {
  static std::optional<Padding> padding;
  return padding;
}

}  // namespace

void SetPadding(std::optional<Padding> padding) { chosenPadding() = padding; }

std::optional<Window> WindowForWord(Effect effect, double start, double end) {
  // The finite tests are needed because a NaN bound makes start >= end false.
  if (!std::isfinite(start) || !std::isfinite(end) || start >= end) return std::nullopt;
  double own = InfoOf(effect).padding;
  const std::optional<Padding>& chosen = chosenPadding();
  // With a padding of 0.1, a word from 0.05 to 0.40 gives 0 to 0.50. A word wholly before 0 can
  // get an end below its start here, which the length test then rejects.
  Window w{std::max(0.0, start - (chosen ? chosen->before : own)), end + (chosen ? chosen->after : own)};
  if (w.end - w.start < kShortestWindow) return std::nullopt;
  return w;
}

std::vector<Window> mergeWindows(std::vector<Window> windows) {
  std::sort(windows.begin(), windows.end(),
            [](const Window& a, const Window& b) { return a.start < b.start; });
  std::vector<Window> merged;
  for (const Window& w : windows) {
    if (!merged.empty() && w.start <= merged.back().end + kMergeTolerance) {
      // max keeps a contained window from shortening the joined one: 1 to 5 followed by 2 to 3
      // stays 1 to 5.
      merged.back().end = std::max(merged.back().end, w.end);
    } else {
      merged.push_back(w);
    }
  }
  return merged;
}

std::vector<Window> unionOfWindows(std::vector<Window> windows) {
  std::sort(windows.begin(), windows.end(),
            [](const Window& a, const Window& b) { return a.start < b.start; });
  size_t kept = 0;
  // Compacts in place: kept never passes the element being read, so no unread window is
  // overwritten.
  for (const Window& w : windows) {
    if (kept > 0 && w.start <= windows[kept - 1].end) {
      windows[kept - 1].end = std::max(windows[kept - 1].end, w.end);
    } else {
      windows[kept++] = w;
    }
  }
  windows.resize(kept);
  return windows;
}

std::optional<Window> WindowForWord(const Word& w) { return WindowForWord(w.effect(), w.start, w.end); }

std::vector<Window> ProtectedWindows(const std::vector<Word>& words) {
  std::vector<Window> windows;
  for (const Word& w : words) {
    if (auto win = WindowForWord(w)) windows.push_back(*win);
  }
  return mergeWindows(std::move(windows));
}

}  // namespace quelvox
