#pragma once

#include <string>
#include <vector>

namespace quelvox {

// One transcript word as the chat model sees it.
struct TranscriptWord {
  int index = 0;  // position in the transcript, from 0
  std::string text;
  double start = 0;
  double end = 0;
};

// A span of words the model flagged, both ends inclusive.
struct FlaggedRange {
  int start_index = 0;
  int end_index = 0;
  std::string reason;  // several joined by "; " after merging

  bool operator==(const FlaggedRange&) const = default;
};

// A validated answer of the model.
struct AnalysisResult {
  bool reviewed = false;             // true on every successful result
  std::vector<FlaggedRange> ranges;  // sorted by start_index, never overlapping; may be empty
};

}  // namespace quelvox
