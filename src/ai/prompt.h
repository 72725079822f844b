#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/analysis.h"

namespace quelvox {

// The system message: the classifier's role, the user's detection policy (`instructions`, already
// trimmed) between "---" lines, and the required answer shape. No line feed at the end.
std::string buildSystemPrompt(std::string_view instructions);

// The user message: "Database candidate indexes: " with the candidates inside [0, words) sorted
// ascending as a compact JSON array (or "none"), then "\nIndexed transcript words:\n" and one
// "<index>\t<text>\t<start>-<end>\n" line per word, times with three decimals.
std::string buildUserPrompt(const std::vector<TranscriptWord>& words, const std::vector<int>& candidates);

}  // namespace quelvox
