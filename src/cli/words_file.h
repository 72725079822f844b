#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "instrumental/piece.h"

namespace quelvox {

struct WordsFileRun {
  std::string input;        // absolute path of the one input file
  std::string words_file;   // --words-file
  std::string output_dir;
  std::string output_format;
  bool verbose = false;
  std::string effect_override;  // --effect when typed on the command line, else ""
  std::string output;           // --output
  bool json = false;
  std::optional<std::string> output_suffix;
  std::vector<InstrumentalPiece> pieces;
};

// Renders one input from a JSON array of {word,start,end,action,confidence}: no transcription,
// detection, cache or rate limiter. Each word keeps its own action ("mute" when empty) unless an
// effect override is given. Errors: code 1 for a missing or directory input and for output and
// render failures; code 4 for an unreadable, invalid or empty words file.
Status runWordsFile(const WordsFileRun& run);

}  // namespace quelvox
