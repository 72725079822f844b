#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "detect/profanity_detector.h"

namespace quelvox {

// Content fingerprints that key the transcription cache. Each is a lower-case hexadecimal SHA-256
// digest (64 characters).

// The digest of the whole content of the file at `path`. The read error ("open <path>: <reason>",
// "read <path>: <reason>") is returned unchanged.
Result<std::string> FileHash(const std::string& path);

// The digest of the list's entries normalised with cleanWord, with empty results and repeats
// dropped, sorted ascending by bytes and joined with line feeds (none after the last).
std::string BadWordsHash(const std::vector<std::string>& list);

// BadWordsHash of the detector's bad words; "" for no detector.
std::string DetectorBadWordsHash(const ProfanityDetector* detector);

// The digest of the detector's allowlist as it reads it (AllowlistSlice joined with line feeds); ""
// for no detector or an empty allowlist, so that a run without one matches entries made without.
std::string DetectorAllowlistHash(const ProfanityDetector* detector);

// The digest of the compact JSON array [base URL, model, instructions], each trimmed of white
// space, the base URL also of trailing "/" characters. Equal settings written differently (blanks
// around them, a trailing slash) give the same digest.
std::string AIConfigHash(std::string_view base_url, std::string_view model, std::string_view instructions);

}  // namespace quelvox
