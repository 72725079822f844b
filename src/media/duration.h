#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace quelvox {

// The length of an audio file in seconds, from ffprobe's "format.duration".
// Fails with:
//   "error probing audio duration: <run error>\nffprobe output: <ffprobe's stderr>"
//   "error parsing ffprobe output: <reason>"
//   "ffprobe did not report a duration for <path>"
//   "error parsing duration \"<text>\": <reason>"
Result<double> ProbeAudioDuration(const Context& ctx, const std::string& path);

// The duration in ffprobe's JSON answer `json` (the parsing step of ProbeAudioDuration, with the
// same errors apart from the first).
Result<double> parseFFprobeDuration(std::string_view json, const std::string& path);

// ProbeAudioDuration when it gives a positive value, else the "Duration:" line that
// `ffmpeg -hide_banner -i <path>` prints. 0 means unknown; never fails.
double EstimateAudioDuration(const Context& ctx, const std::string& path);

// Seconds from the first "Duration: HH:MM:SS[.frac]" in ffmpeg's log text, or 0 without one.
double parseFFmpegDuration(std::string_view text);

// Widens a span shorter than 0.4 s to 0.4 s around its centre, not starting before 0. Longer
// spans (and spans holding NaN) come back unchanged.
std::pair<double, double> EnsureMinDuration(double start, double end);

}  // namespace quelvox
