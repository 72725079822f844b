#pragma once

#include <vector>

#include "instrumental/piece.h"
#include "instrumental/render_ffmpeg.h"
#include "words/word.h"

namespace quelvox {

// What planInstrumental leaves for the render.
struct InstrumentalPlan {
  std::vector<Word> words;            // the words for the effect graph, in input order
  std::vector<decodedPiece> decoded;  // one per piece
  int fallbacks = 0;                  // instrumental words rendered as "mute"
};

// Assigns the "instrumental" words of `words` to `pieces` at `rate` samples per second. Words
// with another action are kept unchanged; an instrumental word that no piece takes is kept with
// the action "mute" and counted as a fallback. Pieces are not spliced in yet, so every
// instrumental word currently falls back and no piece is decoded. Never fails.
InstrumentalPlan planInstrumental(const renderFFmpeg& r, const std::vector<Word>& words,
                                  const std::vector<InstrumentalPiece>& pieces, int rate);

}  // namespace quelvox
