#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/pipe_feed.h"
#include "media/render_ffmpeg.h"
#include "render/plan/plan.h"
#include "render/synth/writer.h"

namespace quelvox {

// The stream of writeOverlays (render/synth/writer.h), written by a thread of its own into a named pipe
// while the render's ffmpeg reads it, so that making the overlays (the decode for the cuts above
// all) costs no time of its own. The pipe lies in a new private directory in the temporary
// directory; both are removed by the destructor.
class OverlayStream {
 public:
  // Creates the pipe and starts the writer, which makes the tones and scratch sounds from `sources`
  // (which may still be loading: the writer waits for them, and their error is the writer's; they
  // must cover the longest tone and any scratch sound of `overlays`, or the writer fails), starts the
  // decode for the cuts at once, and opens the pipe when its first frames are ready, waiting for a
  // reader then. A writer that ends before it wrote opens and closes the pipe, so that its reader
  // sees the stream end. `level_of`, when given, sets each sound's level as the write reaches it.
  // `donors` gives the repeat donors when `overlays` has them later: what lies before the
  // first of them and of the other cuts is written while they are not known, and the decode for the
  // cuts, started at once, is read once they are.
  // With `song` (StartMutedSongFeed at kSynthRate, render/encode/encode.h), the stream is the finished mix
  // instead: the silenced song, read from its pipe block by block, with the overlays added as
  // ffmpeg's amix adds its inputs with "normalize=0" (each input in turn onto a silent frame), for
  // exactly as long as the song lasts. So it equals the graph's "[out]" when the graph mixes
  // "[muted]" with this stream's overlays alone. The stream owns the song's decoder then.
  // Fails with "synthesise overlays: create <path>: <reason>".
  static Result<std::unique_ptr<OverlayStream>> Start(const renderFFmpeg& r, const Context& ctx,
                                                      const SynthesizedOverlays& overlays,
                                                      std::shared_future<Result<OverlaySources>> sources,
                                                      const std::string& source, SoundLevel level_of = {},
                                                      LaterDonors donors = {},
                                                      std::unique_ptr<PipeFeed> song = nullptr);
  ~OverlayStream();
  OverlayStream(const OverlayStream&) = delete;
  OverlayStream& operator=(const OverlayStream&) = delete;

  // The pipe, for ffmpeg to read as raw PCM at kSynthRate.
  const std::string& path() const { return path_; }
  // Whether the stream is the finished mix: it was started with a song.
  bool Mixes() const { return mixes_; }

  // Stops the writer (whatever the reader has not read by now, it will not read) and waits for
  // it. Fails with "synthesise overlays: %w" when the writer failed on its own before: the reader
  // then saw the stream end early, and what it made from it lacks overlays. Safe to call again.
  // With a song, its decoder is finished too (PipeFeed::Finish).
  Status Finish();

  // After Finish: the song's decoder, when it failed for a reason of its own (a song that cannot
  // be decoded); the mix then ended where the decoder did.
  const std::optional<ToolRun>& SongFailure() const { return song_failed_; }

 private:
  OverlayStream(Context ctx, std::string path);
  Status write(const renderFFmpeg& r, const SynthesizedOverlays& overlays,
               const std::shared_future<Result<OverlaySources>>& sources, const std::string& source,
               const SoundLevel& level_of, const LaterDonors& donors);
  Status writeMix(const renderFFmpeg& r, const SynthesizedOverlays& overlays,
                  const std::shared_future<Result<OverlaySources>>& sources, const std::string& source,
                  const SoundLevel& level_of, const LaterDonors& donors);
  Status mixInto(int song_fd, std::vector<float>& mixed, const float* overlays, size_t count);
  Status openPipe();
  Status writePipe(const float* frames, size_t count);

  Context ctx_;       // the writer's, ended by Finish
  std::string path_;  // the pipe, in a private directory of its own
  int fd_ = -1;       // the writer's end of the pipe, once open
  std::unique_ptr<PipeFeed> song_;
  bool mixes_ = false;
  bool song_ended_ = false;  // the writer read the song to its end
  std::optional<ToolRun> song_failed_;
  std::thread writer_;
  Status result_;
};

}  // namespace quelvox
