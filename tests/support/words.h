#pragma once

#include <string>
#include <utility>

#include "words/word.h"

namespace quelvox::testing {

// A word "x" from `start` to `end` seconds carrying `action` (the effect that covers it; "" keeps it).
inline Word FlaggedWord(double start, double end, std::string action) {
  Word w;
  w.word = "x";
  w.start = start;
  w.end = end;
  w.action = std::move(action);
  return w;
}

// FlaggedWord covered by the instrumental effect unless another action is given.
inline Word InstrumentalWord(double start, double end, std::string action = "instrumental") {
  return FlaggedWord(start, end, std::move(action));
}

}  // namespace quelvox::testing
