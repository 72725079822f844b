/*
 * Hands a filter graph to ffmpeg inline or, once it is long, through a temporary script file,
 * choosing the option by searching ffmpeg's help text. The file is written and closed before the
 * probe, then lives until the returned cleanup runs or the probe fails.
 */
#include "render/graph/graph_args.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/temporaries.h"

namespace quelvox {

namespace {

bool contains(const ToolRun& run, std::string_view needle) {
  return (run.stdout_text + run.stderr_text).find(needle) != std::string::npos;
}

Result<std::string> writeGraphScript(const std::string& graph) {
  std::string path = TempFileTemplate("quelvox-filter-", ".txt");
  // The 4 is the length of ".txt"; mkstemps fills in the unique part of `path` in place, so later
  // uses name the real file.
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return Fail(Wrap(SysError("open", path, errno, ReasonCase::kLower), "create filter graph"));
  Status written = WriteAll(fd, graph, path, ReasonCase::kLower);
  std::string close_error;
  // Closes even after a failed write, and keeps the message before unlink can change errno.
  if (::close(fd) != 0) close_error = SysError("close", path, errno, ReasonCase::kLower).message();
  if (written && close_error.empty()) return path;
  ::unlink(path.c_str());
  std::string both = written               ? close_error
                     : close_error.empty() ? written.error().message()
                                           : written.error().message() + "\n" + close_error;
  return Fail(Wrap(Error(both), "save filter graph"));
}

}  // namespace

bool hasAmixNormalize(const renderFFmpeg& r, const Context& ctx) {
  return contains(r.run(ctx, {"-hide_banner", "-h", "filter=amix"}), "normalize ");
}

Result<GraphArgs> audioGraphArgs(const renderFFmpeg& r, const Context& ctx, const std::string& graph) {
  if (graph.size() < kGraphScriptBytes) return GraphArgs{{"-filter_complex", graph}, [] {}};
  Result<std::string> path = writeGraphScript(graph);
  if (!path) return Fail(path.error());
  // Holds its own copy of the path, since the cleanup outlives this call.
  auto remove = [p = *path] { ::unlink(p.c_str()); };
  // Asked once per render, whose decodes may each have a long graph.
  ToolRun probe = r.runOnce(ctx, {"-hide_banner", "-h", "full"});
  if (!probe.ok()) {
    // No GraphArgs reaches the caller on this path, so the script must be removed here.
    remove();
    return Fail(Wrap(*probe.error, "check FFmpeg filter script support"));
  }
  std::string option =
      contains(probe, "-filter_complex_script ") ? "-filter_complex_script" : "-/filter_complex";
  return GraphArgs{{option, *path}, remove};
}

}  // namespace quelvox
