#include "render/synth/overlays.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "base/files.h"
#include "base/scope_guard.h"

namespace quelvox {

namespace {

// The reader of the stream went away (ffmpeg ended or was stopped): the writer ends quietly.
struct readerGone : ErrorPayload {};

// The song that the stream mixes into ended: so does the stream, whatever overlays are left.
struct songEnded : ErrorPayload {};

}  // namespace

Result<std::unique_ptr<OverlayStream>> OverlayStream::Start(
    const renderFFmpeg& r, const Context& ctx, const SynthesizedOverlays& overlays,
    std::shared_future<Result<OverlaySources>> sources, const std::string& source, SoundLevel level_of,
    LaterDonors donors, std::unique_ptr<PipeFeed> song) {
  Result<std::string> fifo = MakePrivatePipe("quelvox-overlays-", "overlays.pcm");
  if (!fifo) return Fail(Wrap(fifo.error(), "synthesise overlays"));
  std::unique_ptr<OverlayStream> s(new OverlayStream(ctx.WithCancel(), *fifo));
  s->mixes_ = song != nullptr;
  s->song_ = std::move(song);
  s->writer_ = std::thread([s = s.get(), r, overlays, sources, source, level_of = std::move(level_of),
                            donors = std::move(donors)] {
    // A write after ffmpeg closed its end fails with EPIPE instead of ending the program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    s->result_ = s->write(r, overlays, sources, source, level_of, donors);
  });
  return s;
}

OverlayStream::OverlayStream(Context ctx, std::string path) : ctx_(std::move(ctx)), path_(std::move(path)) {}

OverlayStream::~OverlayStream() {
  (void)Finish();
  RemovePrivatePipe(path_);
}

Status OverlayStream::openPipe() {
  Result<int> opened = OpenPipeWriter(ctx_, path_);
  if (!opened) {
    if (opened.error().has<Cancelled>())
      return Fail(Error::Typed("stopped before ffmpeg read the overlays", readerGone{}));
    return Fail(opened.error());
  }
  fd_ = *opened;
  return {};
}

Status OverlayStream::writePipe(const float* frames, size_t count) {
  if (fd_ < 0) {
    if (Status st = openPipe(); !st) return st;
  }
  const char* p = reinterpret_cast<const char*>(frames);
  size_t left = count * 2 * sizeof(float);
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EPIPE)
      return Fail(Error::Typed("ffmpeg stopped reading the overlays", readerGone{}));
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return Fail(SysError("write", path_, errno, ReasonCase::kLower));
    if (ctx_.Done()) return Fail(Error::Typed("stopped while writing the overlays", readerGone{}));
    pollfd out{fd_, POLLOUT, 0};
    ::poll(&out, 1, 50);
  }
  return {};
}

// Adds `overlays` (none: silence) to the next `count` frames of the song read from `song_fd`, and
// writes the sum; at the song's end, what there was of them.
Status OverlayStream::mixInto(int song_fd, std::vector<float>& mixed, const float* overlays, size_t count) {
  mixed.resize(count * 2);
  Result<size_t> got = ReadPipe(ctx_, song_fd, song_->path(), reinterpret_cast<char*>(mixed.data()),
                                mixed.size() * sizeof(float));
  if (!got) {
    if (got.error().has<Cancelled>())
      return Fail(Error::Typed("stopped while reading the song", readerGone{}));
    return Fail(got.error());
  }
  size_t frames = *got / (2 * sizeof(float));
  // amix starts each frame silent and adds its inputs in turn, the song first; the overlays
  // passed through a one-input amix of their own before.
  if (overlays) {
    for (size_t i = 0; i < frames * 2; ++i) mixed[i] = (0.0f + mixed[i]) + (0.0f + overlays[i]);
  } else {
    for (size_t i = 0; i < frames * 2; ++i) mixed[i] = 0.0f + mixed[i];
  }
  if (frames > 0) {
    if (Status st = writePipe(mixed.data(), frames); !st) return st;
  }
  if (frames < count) {
    song_ended_ = true;
    return Fail(Error::Typed("the song ended", songEnded{}));
  }
  return {};
}

// The mix: the song's decoder starts writing as soon as its pipe has a reader.
Status OverlayStream::writeMix(const renderFFmpeg& r, const SynthesizedOverlays& overlays,
                               const std::shared_future<Result<OverlaySources>>& sources,
                               const std::string& source, const SoundLevel& level_of,
                               const LaterDonors& donors) {
  Result<int> song_fd = OpenPipeReader(song_->path());
  if (!song_fd) return Fail(song_fd.error());
  ScopeGuard close_song([&song_fd] { ::close(*song_fd); });
  std::vector<float> mixed;
  auto mix = [&](const float* frames, size_t count) { return mixInto(*song_fd, mixed, frames, count); };
  Status written = writeOverlays(r, ctx_, overlays, sources, source, level_of, donors, mix);
  // The song after the last overlay.
  constexpr size_t kBlock = 8192;
  while (written) written = mix(nullptr, kBlock);
  if (written.error().has<songEnded>()) return {};
  return written;
}

Status OverlayStream::write(const renderFFmpeg& r, const SynthesizedOverlays& overlays,
                            const std::shared_future<Result<OverlaySources>>& sources,
                            const std::string& source, const SoundLevel& level_of,
                            const LaterDonors& donors) {
  // The pipe is opened when the first frames are ready, so that the decode for the cuts starts
  // while ffmpeg starts. Opened without blocking, so that a reader that never comes cannot hold
  // the writer: it waits for ffmpeg to open its end until it is stopped.
  ScopeGuard close_fd([this] {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  });
  auto sink = [this](const float* frames, size_t count) { return writePipe(frames, count); };
  Status written = song_ ? writeMix(r, overlays, sources, source, level_of, donors)
                         : writeOverlays(r, ctx_, overlays, sources, source, level_of, donors, sink);
  // A writer that ended before it wrote (it failed, had nothing to write, or the song was empty)
  // would leave ffmpeg waiting in its open: the pipe is opened and closed, and ffmpeg sees the
  // stream end.
  if (fd_ < 0) {
    if (Status st = openPipe(); written && !st) return st;
  }
  return written;
}

Status OverlayStream::Finish() {
  if (writer_.joinable()) {
    // Whatever ffmpeg has not read by now it will not read: stop the writer and its decode.
    ctx_.Cancel();
    writer_.join();
  }
  if (song_) {
    song_failed_ = song_->Finish(song_ended_);
    song_.reset();
  }
  // Stopped (by Finish, or with the render's context, which ends ffmpeg too), or ffmpeg read all it
  // needed and went away: nothing went wrong here. A failure of its own is never one of these.
  if (result_ || result_.error().has<readerGone>() || result_.error().has<Cancelled>()) return {};
  return Fail(Wrap(result_.error(), "synthesise overlays"));
}

}  // namespace quelvox
