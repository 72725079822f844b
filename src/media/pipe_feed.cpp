#include "media/pipe_feed.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "base/files.h"
#include "base/strings.h"
#include "media/tools.h"

namespace quelvox {

namespace {

// The PCM codec that carries the samples of the song's decoder unchanged: the same sample format
// (planar ones interleaved), so that the encode's filters see the values and choose the formats
// that decoding the song itself would give them. 32-bit float when the format cannot be learnt
// (it holds 24-bit integers exactly); the decoder then says what is wrong with the song.
std::string pcmCodecOf(const Context& ctx, const std::string& song) {
  ToolRun probe = runToolWithFallback(ctx, "ffprobe",
                                      {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                       "stream=sample_fmt", "-of", "csv=p=0", toolFileArg(song)});
  std::string format(TrimSpace(probe.stdout_text));
  if (!format.empty() && format.back() == 'p') format.pop_back();
  if (format == "u8") return "pcm_u8";
  if (format == "s16") return "pcm_s16le";
  if (format == "s32") return "pcm_s32le";
  if (format == "s64") return "pcm_s64le";
  if (format == "dbl") return "pcm_f64le";
  return "pcm_f32le";
}

}  // namespace

Result<std::unique_ptr<PipeFeed>> PipeFeed::Start(const renderFFmpeg& r, const Context& ctx,
                                                  std::string_view what, std::string_view prefix,
                                                  std::string_view name, ArgsFor args_for) {
  Result<std::string> fifo = MakePrivatePipe(prefix, name);
  if (!fifo) return Fail(Wrap(fifo.error(), std::string(what)));
  std::unique_ptr<PipeFeed> f(new PipeFeed(ctx.WithCancel(), *fifo));
  f->thread_ = std::thread([f = f.get(), r, args_for = std::move(args_for)] {
    f->run_ = r.run(f->ctx_, args_for(f->ctx_, f->path_));
    f->ended_promise_.set_value();
    // A run that ended without opening the pipe (it failed first) would leave the reader waiting
    // in its open: open and close the writing end in its place. A reader that had the pipe open
    // already sees nothing more; one that is gone lets this wait until Finish.
    if (Result<int> fd = OpenPipeWriter(f->ctx_, f->path_)) ::close(*fd);
  });
  return f;
}

PipeFeed::PipeFeed(Context ctx, std::string path)
    : ctx_(std::move(ctx)), path_(std::move(path)), ended_(ended_promise_.get_future()) {}

PipeFeed::~PipeFeed() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
  RemovePrivatePipe(path_);
}

std::vector<std::string> PipeFeed::InputArgs() const { return {"-f", "nut", "-i", toolFileArg(path_)}; }

std::optional<ToolRun> PipeFeed::Finish(bool reader_done) {
  // After a reader that ended well the run has written its last bytes or meets a pipe without
  // reader at its next write, and ends at once; the bound is for stand-ins that do neither.
  if (reader_done) ended_.wait_for(std::chrono::seconds(2));
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
  if (run_.ok() || run_.error->has<Cancelled>()) return std::nullopt;
  // Writing to a reader that went away (it failed, or needed no more) is no fault of its own.
  const ProcessExit* exit = run_.error->find<ProcessExit>();
  if (exit && exit->signal == SIGPIPE) return std::nullopt;
  if (run_.stderr_text.find("Broken pipe") != std::string::npos) return std::nullopt;
  return run_;
}

Result<std::unique_ptr<PipeFeed>> StartSongFeed(const renderFFmpeg& r, const Context& ctx,
                                                const std::string& song) {
  return PipeFeed::Start(
      r, ctx, "decode the song", "quelvox-song-", "song.nut",
      [song](const Context& c, const std::string& pipe) {
        std::vector<std::string> args{"-v", "error", "-nostdin", "-i", toolFileArg(song)};
        args.insert(args.end(), {"-map", "0:a:0", "-vn", "-c:a", pcmCodecOf(c, song)});
        // "-y": the pipe exists already, and ffmpeg would not write into an existing file otherwise.
        args.insert(args.end(), {"-flush_packets", "0", "-f", "nut", "-y", toolFileArg(pipe)});
        return args;
      });
}

}  // namespace quelvox
