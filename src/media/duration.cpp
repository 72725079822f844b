/*
 * Finds out how long audio files last and judges from that whether a copy was written whole. The
 * announced duration comes from ffprobe's JSON, with ffmpeg's log text as the second choice; the
 * measured length comes from packet times or from reading the encoded file in the program. A copy
 * check measures the source first, then the copy, and compares the two within kLengthTolerance.
 * Measuring errors carry the failed tool run as their cause, which is how the check tells a
 * cancelled run from a file without readable audio.
 */
#include "media/duration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "base/gofmt.h"
#include "base/json.h"
#include "media/encoded_length.h"
#include "media/tools.h"

namespace quelvox {

namespace {

// strconv.ParseFloat's reading of a decimal text: the whole text must be a number.
Result<double> parseFloat(const std::string& text) {
  std::string quoted = Quote(text);
  // strtod skips leading white space and reads hexadecimal, so both are turned away beforehand:
  // "0x10" would otherwise give 16. `end` then stays null, and the test below stops at bad_chars.
  bool bad_chars = text.empty() || text.find_first_of(" \t\n\r\f\v") != std::string::npos ||
                   text.find("0x") != std::string::npos || text.find("0X") != std::string::npos;
  char* end = nullptr;
  errno = 0;
  double v = bad_chars ? 0 : std::strtod(text.c_str(), &end);
  if (bad_chars || end != text.c_str() + text.size()) {
    return Fail(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", quoted));
  }
  // Only overflow fails: "1e999" gives infinity with ERANGE, while a text too small for a double
  // may set ERANGE too but still returns its tiny or zero value. errno is cleared above because
  // strtod leaves an old value standing.
  if (errno == ERANGE && std::isinf(v)) {
    return Fail(fmt::format("strconv.ParseFloat: parsing {}: value out of range", quoted));
  }
  return v;
}

}  // namespace

Result<double> parseFFprobeDuration(std::string_view json, const std::string& path) {
  auto doc = ParseJSON(json);
  if (!doc) return Fail(Wrap(doc.error(), "error parsing ffprobe output"));
  std::string duration;
  if (!doc->is_object()) {
    return Fail(
        fmt::format("error parsing ffprobe output: cannot decode {} into an object", doc->type_name()));
  }
  // A missing or null member leaves `duration` empty and ends in the "did not report" error, while
  // a member of the wrong type is a parsing error.
  if (const nlohmann::json* format = FindMember(*doc, "format"); format && !format->is_null()) {
    if (!format->is_object()) return Fail("error parsing ffprobe output: member format is not an object");
    if (const nlohmann::json* d = FindMember(*format, "duration"); d && !d->is_null()) {
      if (!d->is_string()) return Fail("error parsing ffprobe output: member duration is not a string");
      duration = d->get<std::string>();
    }
  }
  if (duration.empty()) return Fail(fmt::format("ffprobe did not report a duration for {}", path));
  auto seconds = parseFloat(duration);
  if (!seconds) return Fail(Wrap(seconds.error(), fmt::format("error parsing duration {}", Quote(duration))));
  return *seconds;
}

Result<double> ProbeAudioDuration(const Context& ctx, const std::string& path) {
  // "-v error" rather than "quiet": the answer stays on standard output either way, and a failure
  // then says why (missing file, not audio) in the captured standard error.
  ToolRun run = runToolWithFallback(
      ctx, "ffprobe", {"-v", "error", "-print_format", "json", "-show_format", toolFileArg(path)});
  if (!run.ok()) {
    return Fail(Error(fmt::format("error probing audio duration: {}\nffprobe output: {}",
                                  run.error->message(), toolErrorLines(run.stderr_text)),
                      *run.error));
  }
  return parseFFprobeDuration(run.stdout_text, path);
}

double EstimateAudioDuration(const Context& ctx, const std::string& path) {
  // A probe that fails, or that answers 0, a negative number or NaN, falls through to ffmpeg's
  // log.
  if (auto d = ProbeAudioDuration(ctx, path); d && *d > 0) return *d;
  auto ffmpeg = resolveToolPath("ffmpeg");
  if (!ffmpeg) return 0;
  // Without an output file ffmpeg exits with an error after printing the input's description.
  ToolRun run = runCommand(ctx, *ffmpeg, {"-hide_banner", "-i", toolFileArg(path)});
  return parseFFmpegDuration(run.stderr_text);
}

Result<double> MeasureAudioLength(const Context& ctx, const std::string& path) {
  auto ffprobe = resolveToolPath("ffprobe");
  if (!ffprobe) return Fail(Wrap(ffprobe.error(), "error measuring audio length"));
  // One "<pts_time>,<duration_time>" line per packet; the largest end is the stream's length.
  double end = -1;
  OutputHandlers handlers;
  handlers.stdout_line = [&end](std::string_view line) {
    size_t comma = line.find(',');
    if (comma == std::string_view::npos) return;
    std::string pts(line.substr(0, comma)), dur(line.substr(comma + 1));
    char* pts_end = nullptr;
    double start = std::strtod(pts.c_str(), &pts_end);
    // A packet without a time ("N/A") converts no characters and is skipped, as it cannot place an
    // end.
    if (pts_end == pts.c_str() || !std::isfinite(start)) return;
    double length = std::strtod(dur.c_str(), nullptr);  // "N/A" reads as 0
    if (std::isfinite(length) && length > 0) start += length;
    // The maximum rather than the last line, since presentation times need not rise in packet
    // order. "12.016,0.024" moves the end to 12.040.
    end = std::max(end, start);
  };
  ToolRun run = streamCommand(ctx, *ffprobe,
                              {"-hide_banner", "-v", "error", "-select_streams", "a:0", "-show_entries",
                               "packet=pts_time,duration_time", "-of", "csv=p=0", toolFileArg(path)},
                              handlers);
  if (!run.ok()) {
    return Fail(Error(fmt::format("error measuring audio length: {}\nffprobe output: {}",
                                  run.error->message(), toolErrorLines(run.stderr_text)),
                      *run.error));
  }
  if (end < 0) return Fail(fmt::format("no audio packets in {}", path));
  return end;
}

Result<double> MeasureSourceLength(const Context& ctx, const std::string& path) {
  // The reading in the program spares an ffprobe run; nullopt from it is no error, only a sign to
  // measure by packets.
  if (std::optional<double> whole = MeasureWholeEncodedFile(path)) return *whole;
  return MeasureAudioLength(ctx, path);
}

Status CheckCompleteCopy(const Context& ctx, const std::string& source, const std::string& copy) {
  return CheckCopyLength(ctx, MeasureSourceLength(ctx, source), copy);
}

Status CheckCopyLength(const Context& ctx, const Result<double>& expected, const std::string& copy,
                       std::string_view container) {
  if (!expected) {
    // Cancellation must not pass for an unmeasurable source, or a cancelled check would report
    // success.
    if (expected.error().has<Cancelled>()) return Fail(expected.error());
    return {};
  }
  Result<double> written = container == "mp3" || container == "opus" ? MeasureEncodedLength(copy, container)
                                                                     : MeasureAudioLength(ctx, copy);
  if (!written) {
    if (written.error().has<Cancelled>()) return Fail(written.error());
    // The source has audio, so a copy without readable audio was not written whole.
    return Fail(Error::Typed(fmt::format("{} is incomplete: {}", copy, written.error().message()),
                             IncompleteCopy(0, *expected), written.error()));
  }
  // The tolerance is added to the copy: for a source of 180.0 s, a copy of 179.8 s passes (180.05)
  // and one of 179.7 s fails (179.95).
  if (*written + kLengthTolerance >= *expected) return {};
  return Fail(
      Error::Typed(fmt::format("{} is incomplete: {:.1f} s of {:.1f} s written", copy, *written, *expected),
                   IncompleteCopy(*written, *expected)));
}

double parseFFmpegDuration(std::string_view text) {
  static const std::regex re(R"(Duration:\s*(\d+):(\d{2}):(\d{2}(?:\.\d+)?))");
  std::match_results<std::string_view::const_iterator> m;
  // "Duration: N/A" does not match and gives 0 like a text without the line. "00:03:25.48" gives 0
  // * 3600 + 3 * 60 + 25.48 = 205.48.
  if (!std::regex_search(text.begin(), text.end(), m, re)) return 0;
  double hours = std::strtod(m[1].str().c_str(), nullptr);
  double minutes = std::strtod(m[2].str().c_str(), nullptr);
  double seconds = std::strtod(m[3].str().c_str(), nullptr);
  return hours * 3600 + minutes * 60 + seconds;
}

std::pair<double, double> EnsureMinDuration(double start, double end) {
  // A comparison with NaN is false, which is why such spans pass through unchanged. 1.0 to 1.1 has
  // its centre at 1.05 and becomes 0.85 to 1.25. Clamping the start does not move the end: 0 to
  // 0.1 becomes 0 to 0.25.
  if (end - start < 0.4) {
    double c = (start + end) / 2;
    return {std::max(0.0, c - 0.2), c + 0.2};
  }
  return {start, end};
}

}  // namespace quelvox
