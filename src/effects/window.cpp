#include "effects/window.h"

#include <algorithm>
#include <cmath>

namespace quelvox {

namespace {

constexpr double kPadding = 0.1;
constexpr double kReversePadding = 0.25;
constexpr double kShortestWindow = 0.01;
constexpr double kMergeTolerance = 0.01;

}  // namespace

std::optional<Window> WindowForWord(const std::string& action, double start, double end) {
  if (!std::isfinite(start) || !std::isfinite(end) || start >= end) return std::nullopt;
  double padding = action == "reverse" ? kReversePadding : kPadding;
  Window w{std::max(0.0, start - padding), end + padding};
  if (w.end - w.start < kShortestWindow) return std::nullopt;
  return w;
}

std::vector<Window> mergeWindows(std::vector<Window> windows) {
  std::sort(windows.begin(), windows.end(),
            [](const Window& a, const Window& b) { return a.start < b.start; });
  std::vector<Window> merged;
  for (const Window& w : windows) {
    if (!merged.empty() && w.start <= merged.back().end + kMergeTolerance) {
      merged.back().end = std::max(merged.back().end, w.end);
    } else {
      merged.push_back(w);
    }
  }
  return merged;
}

std::vector<Window> ProtectedWindows(const std::vector<effects::Word>& words) {
  std::vector<Window> windows;
  for (const effects::Word& w : words) {
    if (auto win = WindowForWord(w.action, w.start, w.end)) windows.push_back(*win);
  }
  return mergeWindows(std::move(windows));
}

}  // namespace quelvox
