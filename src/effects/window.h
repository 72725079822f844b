#pragma once

#include <optional>
#include <string>
#include <vector>

#include "words/effect.h"
#include "words/word.h"

namespace quelvox {

// A span of song time in seconds: a silenced span, a donor span or an instrumental replacement span.
struct Window {
  double start = 0;
  double end = 0;

  bool operator==(const Window&) const = default;
};

// The padded span that `effect` covers for a word from `start` to `end`: the effect's padding
// before and after (0.25 s for "reverse", 0.1 s for the others), never before 0. Nothing when a
// bound is not finite, start >= end, or the padded span is shorter than 0.01 s.
std::optional<Window> WindowForWord(Effect effect, double start, double end);

// Makes WindowForWord pad every effect by `padding` instead of the effect's own; nullopt restores
// the effects' own. The command line sets it once, before any file is processed.
void SetPadding(std::optional<Padding> padding);

// WindowForWord of the word's effect and times.
std::optional<Window> WindowForWord(const Word& w);

// Sorts `windows` by start and joins every window that starts at most 0.01 s after the end of the
// window before it.
std::vector<Window> mergeWindows(std::vector<Window> windows);

// The union of `windows` as sorted, disjoint windows: sorts them by start and joins every window
// that starts at or before the end of the one before it. No tolerance: the union holds exactly
// the instants the windows hold (each taken as closed). The caller leaves out windows it does not
// count (reversed, not finite).
std::vector<Window> unionOfWindows(std::vector<Window> windows);

// The merged padded windows of every word that has one, whatever its effect: the spans the graph
// silences.
std::vector<Window> ProtectedWindows(const std::vector<Word>& words);

}  // namespace quelvox
