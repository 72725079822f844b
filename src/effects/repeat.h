#pragma once

#include <string>

namespace quelvox {

// The tempo the repeat effect aligns its donors with, and the source's length.
struct RepeatPlan {
  double beat_period = 0;    // seconds per beat; 0 when no tempo is known
  double duration = 0;       // source length in seconds; 0 when unknown
  std::string tempo_source;  // "id3-tbpm", "estimated" or ""
  double bpm = 0;
  double confidence = 0;  // 0..1; 0 for a tag tempo
};

}  // namespace quelvox
