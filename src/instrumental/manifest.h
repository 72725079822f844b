#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "instrumental/piece.h"

namespace quelvox {

// Reads and validates a local instrumental manifest: a JSON object whose "pieces" array holds
// objects with "file" (an absolute path), "pieceStart", "pieceEnd", "coreStart" and "coreEnd"
// (seconds, 0 <= pieceStart <= coreStart < coreEnd <= pieceEnd < 2^63/48000). An empty path
// gives nullopt; a manifest without pieces gives an empty list. Errors: the read or JSON error,
// "expected a pieces array", "piece <n>: missing <member>", "piece <n>: <decoding error>", and
// "piece <n>: expected an absolute file path and 0 <= pieceStart <= coreStart < coreEnd <=
// pieceEnd". Whether the files exist is checked when a piece is decoded.
Result<std::optional<std::vector<InstrumentalPiece>>> LoadInstrumentalManifest(const std::string& path);

}  // namespace quelvox
