#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/render_ffmpeg.h"

namespace quelvox {

// Graphs of this many bytes or more go to ffmpeg through a script file instead of the command line.
inline constexpr size_t kGraphScriptBytes = 12000;

// Whether ffmpeg's amix filter has the "normalize" option ("normalize " in the output of
// `ffmpeg -hide_banner -h filter=amix`). A failed run is not an error; its output is read all the same.
bool hasAmixNormalize(const renderFFmpeg& r, const Context& ctx);

// How a graph reaches ffmpeg: the option and its value, and the action that removes the script
// file (a no-op for a graph on the command line). The caller runs `cleanup` on every path.
struct GraphArgs {
  std::vector<std::string> args;
  std::function<void()> cleanup;
};

// A graph shorter than kGraphScriptBytes gives "-filter_complex" <graph>. A longer one is written to
// a new "quelvox-filter-*.txt" in the temporary directory ($TMPDIR, else /tmp) and given as
// "-filter_complex_script" <file> when `ffmpeg -hide_banner -h full` lists that option, else as
// "-/filter_complex" <file>. The probe runs once per renderer (renderFFmpeg::runOnce).
// Fails, leaving no file behind, with "create filter graph: %w", "save filter graph: %w" or
// "check FFmpeg filter script support: %w".
Result<GraphArgs> audioGraphArgs(const renderFFmpeg& r, const Context& ctx, const std::string& graph);

}  // namespace quelvox
