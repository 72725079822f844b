#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quelvox {

// Readers of the user's word-list files (profanity list, replacement bad-words file, allowlist).

// The longest line a plain-text list may hold, line end included.
inline constexpr size_t kMaxListLineBytes = 65536;

// Calls `add` with each entry of a plain-text list in file order: every line ("\n" or "\r\n"
// ended) trimmed of white space, skipping empty lines and lines starting with "#", normalised with
// cleanWord; entries that normalise to "" are skipped. A line of kMaxListLineBytes or more bytes
// (without its line end) stops the scan with "line too long (65536 bytes or more)"; the entries
// before it have been passed to `add` by then.
Status ScanPlainList(std::string_view content, const std::function<void(std::string)>& add);

// The "word" members of a JSON list, in order and as written (not normalised): an array of
// objects, each with an optional "word" string and an optional "_id" object holding a "$oid"
// string; other keys are ignored, keys match ignoring ASCII case, null elements and members count
// as absent. Fails on invalid JSON, a top-level value that is neither an array nor null, or a
// member of the wrong type.
Result<std::vector<std::string>> ParseJSONWordList(std::string_view content);

// Whether the content, trimmed of white space, is a JSON list (starts with "[").
bool LooksLikeJSONList(std::string_view content);

}  // namespace quelvox
