#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "instrumental/piece.h"
#include "media/render_ffmpeg.h"
#include "words/word.h"

namespace quelvox {

// Song times to stereo frames at `rate`: round(seconds x rate), half away from zero.
int64_t sampleAt(double seconds, int rate);

// A piece decoded to raw PCM: the file and its length in stereo frames (its size / 8).
struct DecodedPCM {
  std::string path;
  int64_t samples = 0;
};

// The ffmpeg input arguments that read `path`, raw stereo 32-bit little-endian float PCM at
// `rate` (a decoded piece, or any other raw input the program writes in that form):
// "-f" "f32le" "-ar" <rate> "-ac" "2" "-i" <path>.
std::vector<std::string> rawPCMInputArgs(int rate, const std::string& path);

// Decodes the first audio stream of the WAV file `file` (read as WAV whatever its name) to raw
// stereo 32-bit little-endian float PCM at `rate`, in a new "quelvox-instrumental-*.pcm" in the
// temporary directory. A mono file is copied to both channels; more channels are mixed down by
// ffmpeg. The caller owns and removes the returned file; on failure no file is left behind.
// Fails with the lookup error ("stat <file>: <reason>"), "expected a regular WAV file",
// "read WAV layout: %w: %s" (the probe's error and trimmed standard error), "decode WAV: %w %s",
// or the error of creating the temporary file.
Result<DecodedPCM> decodeInstrumentalPiece(const renderFFmpeg& r, const Context& ctx, const std::string& file,
                                           int rate);

// What planInstrumental leaves for the render.
struct InstrumentalPlan {
  std::vector<Word> words;            // the words for the effect graph, in input order
  std::vector<decodedPiece> decoded;  // one per piece, in piece order
  int fallbacks = 0;                  // instrumental words rendered as "mute"
};

// Assigns every word with the instrumental effect to the first piece in list order whose core
// contains it (core_start <= start < end <= core_end), whose decoding at `rate` succeeded, and
// which holds the word's window: [max(core_start, start - 0.25), min(core_end, end + 0.15)].
// Pieces are decoded when first offered a word, at most once; a piece that fails to decode
// ("warning: instrumental piece %q: %v") or is too short for the window ("warning: instrumental
// piece %q is too short: need %d samples, decoded %d") is reported through the diagnostics
// channel and skipped. Words given to a piece leave the word list; an instrumental word that no
// piece takes stays with the action "mute" and counts as a fallback; other words are kept
// unchanged. Never fails. The caller removes every decoded piece's non-empty path.
InstrumentalPlan planInstrumental(const renderFFmpeg& r, const Context& ctx, const std::vector<Word>& words,
                                  const std::vector<InstrumentalPiece>& pieces, int rate);

}  // namespace quelvox
