#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "media/process.h"

namespace quelvox {

// The renderer: the ffmpeg that one render runs, shared by the render and the instrumental
// decoding and level matching. Its other operations are free functions that take it first.
struct renderFFmpeg {
  // The ffmpeg executable; empty means looking it up again (resolveToolPath) for every run.
  std::string path;

  // Runs ffmpeg with `args` (see runCommand). A failed lookup is the run's error, with both texts
  // empty and nothing started.
  ToolRun run(const Context& ctx, const std::vector<std::string>& args) const;
  // Runs ffmpeg with `args`, handing its output to `handlers` as it arrives (see streamCommand).
  ToolRun stream(const Context& ctx, const std::vector<std::string>& args,
                 const OutputHandlers& handlers) const;
  // Like run, for a question whose answer does not change within one render (a probe of ffmpeg's
  // options): the first successful run with `args` is kept and returned again to every later call
  // with the same `args`, from this renderer or a copy of it. A call made while that run goes on
  // waits for it (or for `ctx` to end: then the context's error). A failed run is not kept, so the
  // next call runs again.
  ToolRun runOnce(const Context& ctx, const std::vector<std::string>& args) const;

  // What runOnce keeps, shared by the copies of this renderer.
  struct answers;
  static std::shared_ptr<answers> newAnswers();
  std::shared_ptr<answers> kept = newAnswers();
};

}  // namespace quelvox
