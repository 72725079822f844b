#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "effects/window.h"

namespace quelvox {

// One instrumental WAV piece covering a stretch of the song. Times are seconds on the song's own
// timeline: the file's first sample is piece_start; words inside [core_start, core_end] may be
// replaced, the rest is margin for fades.
struct InstrumentalPiece {
  std::string file;  // absolute path of the WAV file
  double piece_start = 0;
  double piece_end = 0;
  double core_start = 0;
  double core_end = 0;

  bool operator==(const InstrumentalPiece&) const = default;
};

// A stretch of song time that a piece replaces, with the word it covers.
struct instrumentalWindow {
  Window window;
  double word_start = 0;
  double word_end = 0;
};

// One piece as a render uses it, in the order of the piece list. The render owns `path` and
// removes it when it ends.
struct decodedPiece {
  std::string path;                         // raw stereo f32le PCM; empty while not decoded
  int64_t samples = 0;                      // stereo frames in `path`; -1 when decoding failed
  std::vector<instrumentalWindow> windows;  // replacement windows, in word order
};

}  // namespace quelvox
