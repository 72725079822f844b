#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/process.h"

namespace quelvox {

// Finding and running the outside audio tools, "ffmpeg" and "ffprobe".

// The full path of `tool` ("ffmpeg" or "ffprobe"). First hit wins:
//   1. for ffmpeg only: $FFMPEG_PATH, trimmed, when it names an existing non-directory;
//   2. FindExecutable(tool) (base/files.h): the first absolute $PATH entry holding it;
//   3. /opt/homebrew/bin/<tool>, /usr/local/bin/<tool>, /opt/local/bin/<tool> (existing,
//      not a directory).
// Fails with "<tool> not found. Please install it: winget install <tool>".
Result<std::string> resolveToolPath(std::string_view tool);

// resolveToolPath then runCommand (see media/process.h). A failed lookup is returned as the
// error with both texts empty; the tool is not started.
ToolRun runToolWithFallback(const Context& ctx, std::string_view tool, const std::vector<std::string>& args);

// `path` in a form that ffmpeg and ffprobe read as a plain file name. They take a leading
// "name:" as a protocol ("pipe:", "concat:", "http:"), so a relative path whose first component
// holds a colon gets "./" in front; every other path comes back unchanged.
std::string toolFileArg(const std::string& path);

// An ffmpeg output that a pipe carries, to the program or to another ffmpeg, is written with
// "-flush_packets 0" before its name: ffmpeg otherwise writes a pipe after every packet (some 9,000
// writes for a four-minute song, each waking the reader), with it once its 32 KiB buffer is full.
// The one exception is the level analysis decode (render/plan/analysis.h).

// What of ffmpeg's (or ffprobe's) standard error a message quotes: its last `max_lines` lines that
// carry something, without ffmpeg's description of its inputs and outputs (indented stream and
// metadata lines, "Input #", "Output #", "Stream mapping:", "Press [q]", progress "size=" lines)
// and without its build banner, joined by "\n" with no final line feed. For a run made with
// "-v error" these are simply its last lines. "" when nothing is left.
std::string toolErrorLines(std::string_view stderr_text, size_t max_lines = 4);

// The error of a failed `run` (run.error must be set) for a caller that quotes the tool's whole
// standard error: "<what>: <run error>: <standard error without surrounding white space>", or
// without "<what>: " when `what` is empty, wrapping the run's error.
Error ToolRunError(const ToolRun& run, std::string_view what = "");

// The first line of ffmpeg's standard error that tells of a failed write of its output: "Error
// writing trailer", "Error closing file", "av_interleaved_write_frame()", "Error muxing",
// "No space left on device", "Disk quota exceeded", "File too large", "Input/output error". ffmpeg
// 5.1 can exit with status 0 after such an error, its output cut short. nullopt when there is none.
std::optional<std::string> ffmpegWriteError(std::string_view stderr_text);

}  // namespace quelvox
