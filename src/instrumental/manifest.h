#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "instrumental/piece.h"

namespace quelvox {

// Reads and validates a local instrumental manifest: a JSON object whose "pieces" array holds
// objects with "file" (an absolute path), "pieceStart", "pieceEnd", "coreStart" and "coreEnd"
// (seconds, 0 <= pieceStart <= coreStart < coreEnd <= pieceEnd < 2^63/48000). The five member
// names count only when spelled exactly so ("File" is some other member, and ignored); other
// members are ignored. An empty path gives nullopt; a manifest without pieces gives an empty list.
// The first bad piece fails the whole load. Errors: the read or JSON error, "expected a pieces
// array" (absent or null), "\"pieces\": cannot decode <type> into an array", "piece <n>: cannot
// decode <type> into an object", "piece <n>: missing <member>" (absent, null or "", the first in the
// order above; a null element misses "file"), "piece <n>: \"<member>\" must be a string|number",
// and "piece <n>: expected an absolute file path and 0 <= pieceStart <= coreStart < coreEnd <=
// pieceEnd". Whether the files exist is checked when a piece is decoded. A manifest that is not a
// regular file is refused unread, as ReadUserFile does.
Result<std::optional<std::vector<InstrumentalPiece>>> LoadInstrumentalManifest(const std::string& path);

}  // namespace quelvox
