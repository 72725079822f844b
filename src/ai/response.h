#pragma once

#include <string_view>

#include "ai/analysis.h"
#include "base/error.h"

namespace quelvox {

// Validates the model's answer for a transcript of `word_count` words. The answer is one JSON
// object {"ranges":[{"start_index","end_index","reason"}]} (camel-case "startIndex"/"endIndex"
// accepted; the snake-case spelling wins when both are present), optionally inside a fenced block
// (``` or ```json). Ranges are sorted and overlapping ones merged, their reasons joined by "; "
// unless already contained. One bad range rejects the whole answer. Fails with:
//  "AI response was not valid JSON: <cause>", "AI response did not contain ranges",
//  "AI response contained an invalid word range" (an index missing, start < 0, end < start or
//  end >= word_count), "AI response contained a range without a reason".
Result<AnalysisResult> ParseResponse(std::string_view content, int word_count);

}  // namespace quelvox
