#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quelvox {

// A span of song time in seconds: a silenced span, a donor span or an instrumental replacement span.
struct Window {
  double start = 0;
  double end = 0;

  bool operator==(const Window&) const = default;
};

namespace effects {

// A flagged word as the effects library sees it: its span and the effect name ("mute", "beep",
// "white_noise", "scratch", "reverse", "repeat", "lowpass"; anything else is silenced like "mute").
struct Word {
  double start = 0;
  double end = 0;
  std::string action;
};

}  // namespace effects

// The padded span that a word's effect covers: 0.25 s before and after for "reverse", 0.1 s for
// every other action, never before 0. Nothing when a bound is not finite, start >= end, or the
// padded span is shorter than 0.01 s.
std::optional<Window> WindowForWord(const std::string& action, double start, double end);

// Sorts `windows` by start and joins every window that starts at most 0.01 s after the end of the
// window before it.
std::vector<Window> mergeWindows(std::vector<Window> windows);

// The merged padded windows of every word that has one, whatever its action: the spans the graph
// silences.
std::vector<Window> ProtectedWindows(const std::vector<effects::Word>& words);

}  // namespace quelvox
