#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/render_ffmpeg.h"

namespace quelvox {

// An ffmpeg run that writes NUT into a named pipe which the next ffmpeg run reads as an input, so
// that the two run side by side on two cores.
class PipeFeed {
 public:
  // The run's arguments for writing into `pipe`, made on the run's own thread (they may take a
  // probe: the reader waits in its open meanwhile).
  using ArgsFor = std::function<std::vector<std::string>(const Context& ctx, const std::string& pipe)>;

  // Creates the pipe `name` in a new private directory "<prefix>*" of the temporary directory and
  // starts the run, which waits for a reader to open the pipe. Fails with "<what>: create <path>:
  // <reason>".
  static Result<std::unique_ptr<PipeFeed>> Start(const renderFFmpeg& r, const Context& ctx,
                                                 std::string_view what, std::string_view prefix,
                                                 std::string_view name, ArgsFor args_for);
  // Stops the run if it still runs, then removes the pipe and its directory.
  ~PipeFeed();
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;

  // The ffmpeg arguments that read the feed as one input: "-f" "nut" "-i" <pipe>.
  std::vector<std::string> InputArgs() const;
  // The pipe, for a reader that is not ffmpeg (base/files.h OpenPipeReader).
  const std::string& path() const { return path_; }

  // Waits for the run to end and returns it when it failed for a reason of its own: not stopped,
  // and not writing to a reader that went away ("Broken pipe", SIGPIPE). `reader_done` says that
  // the reader exited with success, so it read the feed to its end or will read no more, and the
  // run ends on its own (it is given 2 s); otherwise the run is stopped first. A run that ends
  // without opening the pipe (it failed before) would leave its reader waiting in its open
  // forever: the pipe is then opened and closed in its place, and the reader sees an empty
  // stream. Call it once.
  std::optional<ToolRun> Finish(bool reader_done);

 private:
  PipeFeed(Context ctx, std::string path);

  Context ctx_;  // the run's, ended by Finish or with the caller's
  std::string path_;
  std::promise<void> ended_promise_;
  std::future<void> ended_;  // ready when the run has ended
  std::thread thread_;
  ToolRun run_;
};

// The song decoded for the encode by an ffmpeg run of its own instead of by the encode itself. The
// pipe carries the decoder's samples unchanged, as PCM of the decoder's own sample format (asked of
// ffprobe beside the encode's start) in NUT, which keeps the song's rate, channel layout, frames,
// timestamps and tags. Fails with "decode the song: create <path>: <reason>".
Result<std::unique_ptr<PipeFeed>> StartSongFeed(const renderFFmpeg& r, const Context& ctx,
                                                const std::string& song);

}  // namespace quelvox
