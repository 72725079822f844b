#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/temporaries.h"
#include "media/pipe_feed.h"
#include "media/render_ffmpeg.h"
#include "render/graph/graph_args.h"
#include "render/synth/overlays.h"

namespace quelvox {

// The encoder arguments of an output format: Opus at 128 kbit/s, 48 kHz for "opus"; MP3 at
// 320 kbit/s, 44.1 kHz for anything else. Always stereo.
std::vector<std::string> encoderArgs(const std::string& format);

// The ending of a render's temporary output file, which is hidden: ".<pid>-<random>" + this
// (MakeHiddenTemp, base/temporaries.h).
inline constexpr std::string_view kTempOutputSuffix = kHiddenTempSuffix;

// The payload of a render that ran ffmpeg but could not write its output whole: found anywhere in
// the chain with error.find<OutputWriteFailed>(). Nothing was written to `output` (an earlier file
// there is untouched).
struct OutputWriteFailed : ErrorPayload {
  enum class Step {
    kAudio,  // ffmpeg reported a failed write, or the encoded file measures short (IncompleteCopy)
    kTags,   // the encode was whole but carrying the input's ID3 tags over failed
  };
  OutputWriteFailed(Step s, std::string o) : step(s), output(std::move(o)) {}
  Step step;
  std::string output;
};

// Receives how many seconds of the output an encode has written so far, while it runs.
using RenderProgress = std::function<void(double seconds)>;

// Runs one encode: "-hide_banner -nostdin -v error", the song `input` as input 0, `input_args` (the
// further "-i" inputs, numbered from 1), the graph, "-map [out]", the encoder of `format`, its
// container ("-f mp3" or "-f opus"). The song reaches the encode through a song feed
// (StartSongFeed, media/pipe_feed.h): decoded by a second ffmpeg beside the encoder, not by the
// encoder. `feed` is one started earlier for `input` (so that its start-up is out of the way), or
// none to start it here; when its pipe cannot be made either, the encode reads the song itself
// ("-i" <input>). A graph that mixes (amix) runs, with the feed, in a third ffmpeg beside the
// encoder, which reads its result through one more pipe (without a place for that pipe, the
// encoder runs the graph itself); the output is the same as the encoder's own run of the graph.
// The result is written to a temporary file beside `output` (hidden, mode 0600, ending in
// kTempOutputSuffix) and moved to `output` only when it is known whole: ffmpeg exited with 0, logged no write
// error, the file lasts as long as the input (CheckCompleteCopy) and, for MP3, the input's ID3 tags were
// restored onto it. An output that exists when the encode starts is replaced; where none was, the file is put
// in place only if none came there meanwhile (PlaceNew, base/atomic_file.h), so a file that another program
// put there is never lost. So `output` is either the complete new file or left as it was; the temporary file
// and any graph script are removed on every path, also when `ctx` ends (ffmpeg is killed then). The input is
// never written: an output that is the input file itself is refused. Fails with:
//   "error executing ffmpeg: <run error>\nFFmpeg output: <ffmpeg's last error lines>" (the run
//     error kept as the cause, so a cancelled render carries Cancelled; the second line is left
//     out when ffmpeg said nothing), from the decoder when it failed on its own (a song that
//     cannot be decoded), else from the mixer when it did (a graph that ffmpeg refuses), else from
//     the encoder;
//   "error writing <output>: <reason>" (the end of ffmpeg's write error line, e.g. "No space left
//     on device"; the whole line is the cause), "error writing <output>: only <w> s of <e> s
//     written" or "error writing <output>: the written file cannot be read back: <why>" (the last
//     two with IncompleteCopy in the chain), all with OutputWriteFailed kAudio;
//   "error writing the ID3 tags of <output>: <reason>" with OutputWriteFailed kTags (the tag
//     step's error is the cause);
//   Messages never name the temporary file.
// With `progress`, ffmpeg also reports on "-progress pipe:1" and `progress` gets each "out_time_us"
// it reports, in seconds, on the calling thread.
//   an audioGraphArgs error, "output %s is the input file", "error writing <output>: <reason>" when
//   the temporary file cannot be made (OutputWriteFailed kAudio), or "save output: %s" when the
//   finished file cannot be moved into place ("save output: create <output>: file exists" when a file
//   came to a name that was free).
// `inputs_whole`, when given, runs after ffmpeg exited with 0 and before anything else is checked:
// its error (an input that ended early, say) fails the encode as it is, and no output is written.
Status executeAudioGraphWithProgress(const renderFFmpeg& r, const Context& ctx, const std::string& input,
                                     const std::string& output, const std::string& graph,
                                     const std::string& format, const std::vector<std::string>& input_args,
                                     const RenderProgress& progress = {},
                                     const std::function<Status()>& inputs_whole = {},
                                     std::unique_ptr<PipeFeed> feed = nullptr);

// The song with its flagged words silenced, for the program to mix its overlays into
// (OverlayStream, render/synth/overlays.h): an ffmpeg run that takes input 0 through
// "[0:a]asetpts=PTS-STARTPTS[main];[main]<silence>[muted]" (on the command line or in a script
// file, as audioGraphArgs decides; the file is removed when the run ends) and writes "[muted]"
// into the feed's pipe as raw stereo 32-bit float little-endian PCM at `rate`, converted after the
// graph, where a mix with an input at that rate converts it. Fails with an audioGraphArgs error or
// "decode the song: create <path>: <reason>".
Result<std::unique_ptr<PipeFeed>> StartMutedSongFeed(const renderFFmpeg& r, const Context& ctx,
                                                     const std::string& song, const std::string& silence,
                                                     int rate);

// Encodes a mix that the program makes itself (OverlayStream with the song, render/synth/overlays.h):
// the encoder reads it from the stream's pipe as raw stereo 32-bit float at kSynthRate, with the
// song `input` as input 0, as in a run that decodes it, for its tags and chapters only (not when
// the song's own ID3 tags replace the encoder's afterwards: the mix is its only input then). So the
// mixer and the song's own decode into the encoder are not needed: the output equals that of
// executeAudioGraphWithProgress for the graph whose "[out]" the stream is. Everything else is as
// there: the temporary file, the checks, the ID3 tags, `progress`, and the errors, with the song's
// decoder (OverlayStream::SongFailure) in place of the feed; the stream's own failure (Finish)
// fails the encode as it is, and so does that of `inputs_whole`, asked after those (as there).
// `mix` is finished on every path.
Status executeProgramMix(const renderFFmpeg& r, const Context& ctx, const std::string& input,
                         const std::string& output, const std::string& format, OverlayStream& mix,
                         const RenderProgress& progress = {},
                         const std::function<Status()>& inputs_whole = {});

}  // namespace quelvox
