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

// How long the first audio stream of `path` really lasts, in seconds: the end of its last packet,
// read packet by packet by ffprobe (demuxing only, no decoding). Unlike the header's duration that
// ProbeAudioDuration reads, a file cut short by a full disk measures short even when its header
// still announces the whole length. Fails with "error measuring audio length: <run error>\nffprobe
// output: <its error lines>" (ffprobe missing, file unreadable) or "no audio packets in <path>".
Result<double> MeasureAudioLength(const Context& ctx, const std::string& path);

// How long the source `path` lasts, for the check of a copy made from it: read by the program when
// the file is an MP3 or Ogg Opus stream that runs whole to its end (MeasureWholeEncodedFile in
// media/encoded_length.h, which agrees with the end of ffprobe's packets), else
// MeasureAudioLength, with its errors.
Result<double> MeasureSourceLength(const Context& ctx, const std::string& path);

// How much shorter than its source a complete copy may measure, in seconds. Encoders work in
// frames (MP3 1152 samples = 26 ms, Opus up to 60 ms, AAC 1024 samples) and add or trim an encoder
// delay of at most a few frames (MP3 ~50 ms, Opus pre-skip 6.5 ms, AAC priming 48 ms); resampling
// moves the end by under a millisecond. 0.25 s is about twice the worst sum of these, and less
// than a tenth of what a typical full disk cuts off (at 320 kbit/s it is 10 KB of output).
inline constexpr double kLengthTolerance = 0.25;

// The payload of a copy that measures shorter than its source: its write was cut short (full disk,
// quota, a failing device), whatever its writer reported.
struct IncompleteCopy : ErrorPayload {
  IncompleteCopy(double w, double e) : written(w), expected(e) {}
  double written;   // seconds the copy lasts
  double expected;  // seconds the source lasts
};

// Checks that `copy`, which ffmpeg made from `source`, lasts as long as `source` within
// kLengthTolerance (the source by MeasureSourceLength, the copy by MeasureAudioLength). A longer
// copy is fine. A source that cannot be measured is not checked: there is nothing to compare with.
// Fails with IncompleteCopy and "<copy> is incomplete: <w> s of <e> s written" (one decimal), or
// "<copy> is incomplete: <the MeasureAudioLength error>" for a copy without readable audio; a
// cancelled measurement returns the context's error (Cancelled).
Status CheckCompleteCopy(const Context& ctx, const std::string& source, const std::string& copy);

// CheckCompleteCopy with the source's length already measured (`expected`, as MeasureAudioLength
// returned it), so that it can be measured while the copy is being made. A copy in a `container`
// that MeasureEncodedLength reads ("mp3", "opus"; media/encoded_length.h) is measured by it, in
// the program, instead of by ffprobe (a copy it cannot read then fails with its error as the
// cause).
Status CheckCopyLength(const Context& ctx, const Result<double>& expected, const std::string& copy,
                       std::string_view container = "");

// Widens a span shorter than 0.4 s to 0.4 s around its centre, not starting before 0. Longer
// spans (and spans holding NaN) come back unchanged.
std::pair<double, double> EnsureMinDuration(double start, double end);

}  // namespace quelvox
