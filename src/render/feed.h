#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "instrumental/render_ffmpeg.h"

namespace quelvox {

// The song decoded for the encode by an ffmpeg run of its own, into a named pipe that the encode
// reads as an input instead of decoding the song itself, so that decoding and encoding run side by
// side on two cores. The pipe carries the decoder's samples unchanged, as PCM of the decoder's own
// sample format (asked of ffprobe beside the encode's start) in NUT, which keeps the song's rate,
// channel layout, frames, timestamps and tags.
class SongFeed {
 public:
  // Creates the pipe in a new private directory of the temporary directory and starts the
  // decoder, which waits for a reader to open the pipe. Fails with "decode the song: create
  // <path>: <reason>".
  static Result<std::unique_ptr<SongFeed>> Start(const renderFFmpeg& r, const Context& ctx,
                                                 const std::string& song);
  // Stops the decoder if it still runs, then removes the pipe and its directory.
  ~SongFeed();
  SongFeed(const SongFeed&) = delete;
  SongFeed& operator=(const SongFeed&) = delete;

  // The ffmpeg arguments that read the feed as one input: "-f" "nut" "-i" <pipe>.
  std::vector<std::string> InputArgs() const;

  // Waits for the decoder to end and returns its run when it failed for a reason of its own: not
  // stopped, and not writing to a reader that went away ("Broken pipe", SIGPIPE). `reader_done`
  // says that the reader exited with success, so it read the feed to its end or will read no
  // more, and the decoder ends on its own (it is given 2 s); otherwise the decoder is stopped
  // first. A decoder that ends without opening the pipe (it failed before) would leave its reader
  // waiting in its open forever: the pipe is then opened and closed in its place, and the reader
  // sees an empty stream. Call it once.
  std::optional<ToolRun> Finish(bool reader_done);

 private:
  SongFeed(Context ctx, std::string path);

  Context ctx_;  // the decoder's, ended by Finish or with the caller's
  std::string path_;
  std::promise<void> decoded_promise_;
  std::future<void> decoded_;  // ready when the decoder has ended
  std::thread thread_;
  ToolRun run_;
};

}  // namespace quelvox
