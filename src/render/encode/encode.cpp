#include "render/encode/encode.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/files.h"
#include "base/scope_guard.h"
#include "base/temporaries.h"
#include "instrumental/plan.h"
#include "media/duration.h"
#include "media/id3.h"
#include "media/pipe_feed.h"
#include "media/tools.h"
#include "words/output_format.h"

namespace quelvox {

namespace {

namespace fs = std::filesystem;

// The reason at the end of a message ("... of /o/.1-1f.quelvox-tmp: No space left on device"
// gives "No space left on device"), so that no temporary name reaches the user.
std::string reasonOf(std::string_view message) {
  size_t colon = message.rfind(": ");
  return std::string(colon == std::string_view::npos ? message : message.substr(colon + 2));
}

// The file an encode writes before it becomes the output, and how it gets there.
struct tempOutput {
  std::string path;
  bool replaces;  // the output existed when the encode started
};

// A new empty file beside `output` (MakeHiddenTemp, base/temporaries.h): hidden, private while it
// fills, and without an audio extension, so that a folder scan after an interruption never takes
// it for a song; absolute so that it never reads as an ffmpeg option or protocol. The container
// is given to ffmpeg with "-f" (containerOf), since the name does not tell it. Fails with "error
// writing <output>: <reason>" (OutputWriteFailed kAudio).
Result<tempOutput> tempOutputFor(const std::string& output) {
  std::error_code ec;
  fs::path out = fs::absolute(fs::path(output), ec);
  Result<std::string> made = MakeHiddenTemp((ec ? fs::path(output) : out).parent_path().string());
  if (!made) {
    return Fail(Error::Typed(fmt::format("error writing {}: {}", output, reasonOf(made.error().message())),
                             OutputWriteFailed(OutputWriteFailed::Step::kAudio, output), made.error()));
  }
  struct stat st;
  return tempOutput{*made, ::lstat(output.c_str(), &st) == 0};
}

// The ffmpeg muxer of an output format.
std::string containerOf(const std::string& format) { return std::string(OutputFormatOf(format).muxer); }

// "error executing ffmpeg: <run error>", with ffmpeg's complaint on a second line when it made one.
Error runFailure(const ToolRun& run) {
  std::string said = toolErrorLines(run.stderr_text);
  std::string message = "error executing ffmpeg: " + run.error->message();
  if (!said.empty()) message += "\nFFmpeg output: " + said;
  return Error(std::move(message), *run.error);
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// Puts the finished encode where nothing was when the encode started, never over a file that
// came there since. A file system with neither hard links nor an exclusive rename gets a plain
// rename once nothing is found there.
Status placeOutput(const std::string& tmp, const std::string& output) {
  Status placed = PlaceNew(tmp, output);
  if (placed) return {};
  const OSError* os = placed.error().find<OSError>();
  int err = os ? os->err : EIO;
  struct stat st;
  if (err != EEXIST && ::lstat(output.c_str(), &st) != 0 && errno == ENOENT &&
      ::rename(tmp.c_str(), output.c_str()) == 0) {
    return {};
  }
  return Fail(Wrap(SysError("create", output, err, ReasonCase::kLower), "save output"));
}

// Moves the finished encode into place. It takes the permission bits of the output it replaces, as
// if ffmpeg had overwritten it, or those of any new file.
Status commitOutput(const tempOutput& tmp, const std::string& output) {
  struct stat st;
  bool replaced = tmp.replaces && ::stat(output.c_str(), &st) == 0;
  ::chmod(tmp.path.c_str(), replaced ? st.st_mode & 07777 : NewFileMode());
  if (!tmp.replaces) return placeOutput(tmp.path, output);
  if (::rename(tmp.path.c_str(), output.c_str()) != 0) {
    return Fail(Wrap(SysError("rename", fmt::format("{} {}", tmp.path, output), errno, ReasonCase::kLower),
                     "save output"));
  }
  return {};
}

}  // namespace

namespace {

// The encoder of an output format, and what ffmpeg's own output filter lets through to it: the
// encoder's sample formats (in its order), the rate and the layout that the arguments ask for.
struct outputEncoder {
  std::vector<std::string> args;
  std::string accepts;  // that output filter, as an aformat filter
};

outputEncoder encoderOf(const std::string& format) {
  const OutputFormat& f = OutputFormatOf(format);
  return {{"-c:a", std::string(f.codec), "-b:a", std::string(f.bitrate), "-ar", std::to_string(f.sample_rate),
           "-ac", "2"},
          std::string(f.accepts)};
}

// An encoder run, and the source's length, measured while it ran.
struct encoderRun {
  ToolRun run;
  Result<double> expected_length;
};

// Runs the encoder `args`. With `progress`, ffmpeg also reports on "-progress pipe:1" (the
// arguments ask for it) and `progress` gets each "out_time_us" it reports, in seconds.
encoderRun runEncoder(const renderFFmpeg& r, const Context& ctx, const std::string& input,
                      const std::vector<std::string>& args, const RenderProgress& progress) {
  // The source's length, for the check of the written file, is measured while ffmpeg encodes.
  std::future<Result<double>> expected_length =
      std::async(std::launch::async, [&ctx, &input] { return MeasureSourceLength(ctx, input); });
  ToolRun run;
  if (progress) {
    OutputHandlers handlers;
    handlers.stdout_line = [&progress](std::string_view line) {
      constexpr std::string_view kKey = "out_time_us=";
      if (line.substr(0, kKey.size()) != kKey) return;
      long long us = std::atoll(std::string(line.substr(kKey.size())).c_str());
      if (us > 0) progress(static_cast<double>(us) / 1e6);
    };
    run = r.stream(ctx, args, handlers);
  } else {
    run = r.run(ctx, args);
  }
  return {std::move(run), expected_length.get()};
}

// After an encoder run that succeeded and whose inputs were whole: checks the written file `tmp`,
// restores the input's ID3 tags onto it and moves it over `output`.
Status finishOutput(const Context& ctx, const std::string& output, const std::string& format,
                    const tempOutput& tmp, const encoderRun& encoded, const std::optional<ID3>& tags) {
  const ToolRun& run = encoded.run;
  const Result<double>& expected = encoded.expected_length;
  // ffmpeg 5.1 can exit with 0 after a failed write ("Error writing trailer of ...: No space left
  // on device"), and a full disk can cut the file short without a word: check both before the
  // file may replace anything.
  if (std::optional<std::string> failed = ffmpegWriteError(run.stderr_text)) {
    return Fail(Error::Typed(fmt::format("error writing {}: {}", output, reasonOf(*failed)),
                             OutputWriteFailed(OutputWriteFailed::Step::kAudio, output), Error(*failed)));
  }
  if (Status whole = CheckCopyLength(ctx, expected, tmp.path, containerOf(format)); !whole) {
    if (whole.error().has<Cancelled>()) return Fail(whole.error());
    // Worded without the temporary name, which means nothing to the user.
    const Error* unreadable = whole.error().cause();
    const IncompleteCopy* cut = whole.error().find<IncompleteCopy>();
    std::string why = unreadable ? "the written file cannot be read back: " + reasonOf(unreadable->message())
                      : cut ? fmt::format("only {:.1f} s of {:.1f} s written", cut->written, cut->expected)
                            : whole.error().message();
    return Fail(Error::Typed(fmt::format("error writing {}: {}", output, why),
                             OutputWriteFailed(OutputWriteFailed::Step::kAudio, output), whole.error()));
  }
  // Restored before the rename, so the output never appears without its tags.
  if (Status tagged = RestoreID3Metadata(tmp.path, format, tags); !tagged) {
    return Fail(Error::Typed(
        fmt::format("error writing the ID3 tags of {}: {}", output, reasonOf(tagged.error().message())),
        OutputWriteFailed(OutputWriteFailed::Step::kTags, output), tagged.error()));
  }
  return commitOutput(tmp, output);
}

// The arguments that start the mixer's and the encoder's runs, errors only: a failure then quotes
// ffmpeg's complaint, not its banner and stream list. With `progress`, the run also reports on
// "-progress pipe:1".
std::vector<std::string> quietArgs(const RenderProgress& progress) {
  std::vector<std::string> args{"-hide_banner", "-nostdin", "-v", "error"};
  if (progress) args.insert(args.end(), {"-nostats", "-progress", "pipe:1"});
  return args;
}

}  // namespace

std::vector<std::string> encoderArgs(const std::string& format) { return encoderOf(format).args; }

namespace {

// Starts the mixer: an ffmpeg that runs the graph with `graph_run` and writes the mix into a pipe
// as 32-bit float NUT. Without a place for its pipe, none: the encoder then runs the graph itself
// (its format filter at the end is the one the encoder adds anyway).
std::unique_ptr<PipeFeed> startMixer(const renderFFmpeg& r, const Context& ctx,
                                     const std::vector<std::string>& graph_run) {
  std::vector<std::string> mixer = quietArgs({});
  mixer.insert(mixer.end(), graph_run.begin(), graph_run.end());
  mixer.insert(mixer.end(), {"-c:a", "pcm_f32le", "-flush_packets", "0", "-f", "nut", "-y"});
  Result<std::unique_ptr<PipeFeed>> started = PipeFeed::Start(
      r, ctx, "mix the effects", "quelvox-mix-", "mix.nut", [mixer](const Context&, const std::string& pipe) {
        std::vector<std::string> args = mixer;
        args.push_back(toolFileArg(pipe));
        return args;
      });
  if (!started) return nullptr;
  return std::move(*started);
}

}  // namespace

Status executeAudioGraphWithProgress(const renderFFmpeg& r, const Context& ctx, const std::string& input,
                                     const std::string& output, const std::string& graph,
                                     const std::string& format, const std::vector<std::string>& input_args,
                                     const RenderProgress& progress,
                                     const std::function<Status()>& inputs_whole,
                                     std::unique_ptr<PipeFeed> feed) {
  if (sameFile(input, output)) return Fail(fmt::format("output {} is the input file", output));
  std::optional<ID3> tags = PreserveID3Metadata(input, format);

  Result<tempOutput> tmp = tempOutputFor(output);
  if (!tmp) return Fail(tmp.error());
  ScopeGuard remove_tmp([&] { ::unlink(tmp->path.c_str()); });  // finds nothing after a successful rename

  // Input 0 is the song, decoded beside the encoder by an ffmpeg of its own; without a place for
  // its pipe, the encode decodes it itself.
  if (!feed) {
    if (Result<std::unique_ptr<PipeFeed>> started = StartSongFeed(r, ctx, input)) feed = std::move(*started);
  }
  std::vector<std::string> song =
      feed ? feed->InputArgs() : std::vector<std::string>{"-i", toolFileArg(input)};
  outputEncoder encoder = encoderOf(format);

  // A graph that mixes runs in an ffmpeg of its own too, the mixer, which hands its result to the
  // encoder through one more pipe, so that mixing and encoding use two cores. The mixer's output
  // lets through what the encoder's own would (so that ffmpeg lays out the graph's conversions
  // as it would in one run), then carries the mix as 32-bit float, which holds every value a mix
  // makes exactly.
  bool mixes = feed && graph.find("amix=") != std::string::npos;
  const std::string out = mixes ? "[encoderInput]" : "[out]";
  Result<GraphArgs> graph_args =
      audioGraphArgs(r, ctx, mixes ? graph + ";[out]" + encoder.accepts + out : graph);
  if (!graph_args) return Fail(graph_args.error());
  ScopeGuard cleanup([&] { graph_args->cleanup(); });
  // The inputs, the graph and its output, for the run that runs the graph.
  std::vector<std::string> graph_run = song;
  graph_run.insert(graph_run.end(), input_args.begin(), input_args.end());
  graph_run.insert(graph_run.end(), graph_args->args.begin(), graph_args->args.end());
  graph_run.insert(graph_run.end(), {"-map", out});
  std::unique_ptr<PipeFeed> mix = mixes ? startMixer(r, ctx, graph_run) : nullptr;

  std::vector<std::string> args = quietArgs(progress);
  if (mix) {
    std::vector<std::string> mixed = mix->InputArgs();
    args.insert(args.end(), mixed.begin(), mixed.end());
    args.insert(args.end(), {"-map", "0:a:0"});
  } else {
    args.insert(args.end(), graph_run.begin(), graph_run.end());
  }
  args.insert(args.end(), encoder.args.begin(), encoder.args.end());
  args.insert(args.end(), {"-f", containerOf(format), "-y", tmp->path});

  encoderRun encoded = runEncoder(r, ctx, input, args, progress);
  const ToolRun& run = encoded.run;
  // A song that cannot be decoded fails the mix and the encode too, and a graph that ffmpeg
  // refuses fails the encode: the decoder's complaint, else the mixer's, says why.
  std::optional<ToolRun> mix_failed = mix ? mix->Finish(run.ok()) : std::nullopt;
  if (std::optional<ToolRun> failed = feed ? feed->Finish(run.ok() && !mix_failed) : std::nullopt)
    return Fail(runFailure(*failed));
  if (mix_failed) return Fail(runFailure(*mix_failed));
  if (!run.ok()) return Fail(runFailure(run));
  if (inputs_whole) {
    if (Status whole = inputs_whole(); !whole) return whole;
  }
  return finishOutput(ctx, output, format, *tmp, encoded, tags);
}

Result<std::unique_ptr<PipeFeed>> StartMutedSongFeed(const renderFFmpeg& r, const Context& ctx,
                                                     const std::string& song, const std::string& silence,
                                                     int rate) {
  Result<GraphArgs> graph =
      audioGraphArgs(r, ctx, "[0:a]asetpts=PTS-STARTPTS[main];[main]" + silence + "[muted]");
  if (!graph) return Fail(graph.error());
  // Held by the run's arguments, which live as long as the run's thread.
  auto script = std::make_shared<ScopeGuard<std::function<void()>>>(graph->cleanup);
  return PipeFeed::Start(
      r, ctx, "decode the song", "quelvox-song-", "song.pcm",
      [song, graph = graph->args, script, rate](const Context&, const std::string& pipe) {
        std::vector<std::string> args{"-v", "error", "-nostdin", "-i", toolFileArg(song)};
        args.insert(args.end(), graph.begin(), graph.end());
        args.insert(args.end(), {"-map", "[muted]", "-ac", "2", "-ar", std::to_string(rate), "-c:a",
                                 "pcm_f32le", "-flush_packets", "0", "-f", "f32le", "-y", toolFileArg(pipe)});
        return args;
      });
}

Status executeProgramMix(const renderFFmpeg& r, const Context& ctx, const std::string& input,
                         const std::string& output, const std::string& format, OverlayStream& mix,
                         const RenderProgress& progress, const std::function<Status()>& inputs_whole) {
  ScopeGuard finish_mix([&mix] { (void)mix.Finish(); });  // at once where nothing reads it
  if (sameFile(input, output)) return Fail(fmt::format("output {} is the input file", output));
  std::optional<ID3> tags = PreserveID3Metadata(input, format);

  Result<tempOutput> tmp = tempOutputFor(output);
  if (!tmp) return Fail(tmp.error());
  ScopeGuard remove_tmp([&] { ::unlink(tmp->path.c_str()); });  // finds nothing after a successful rename

  // The song is input 0, as in a run that decodes it, so that its tags and chapters are carried
  // over as there; only the mix is read. Where the song's own ID3 tags replace the encoder's
  // afterwards, what the encoder writes there is lost anyway, and the mix is its only input:
  // ffmpeg hands every packet of each of several inputs over between threads.
  bool tags_replaced = OutputFormatOf(format).keeps_id3 && tags && !tags->Empty();
  std::vector<std::string> args = quietArgs(progress);
  if (!tags_replaced) args.insert(args.end(), {"-i", toolFileArg(input)});
  std::vector<std::string> mixed = rawPCMInputArgs(kSynthRate, mix.path());
  args.insert(args.end(), mixed.begin(), mixed.end());
  args.insert(args.end(), {"-map", tags_replaced ? "0:a:0" : "1:a:0"});
  std::vector<std::string> encoder = encoderOf(format).args;
  args.insert(args.end(), encoder.begin(), encoder.end());
  args.insert(args.end(), {"-f", containerOf(format), "-y", tmp->path});

  encoderRun encoded = runEncoder(r, ctx, input, args, progress);
  // A song that cannot be decoded ends the mix early: the decoder's complaint says why.
  Status whole = mix.Finish();
  if (const std::optional<ToolRun>& failed = mix.SongFailure()) return Fail(runFailure(*failed));
  if (!encoded.run.ok()) return Fail(runFailure(encoded.run));
  if (!whole) return whole;
  if (inputs_whole) {
    if (Status st = inputs_whole(); !st) return st;
  }
  return finishOutput(ctx, output, format, *tmp, encoded, tags);
}

}  // namespace quelvox
