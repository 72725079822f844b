#include "render/render.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>

#include "base/logger.h"
#include "base/scope_guard.h"
#include "effects/levels.h"
#include "effects/window.h"
#include "instrumental/levels.h"
#include "instrumental/plan.h"
#include "instrumental/splice.h"
#include "media/pipe_feed.h"
#include "media/scratch.h"
#include "media/tools.h"
#include "render/encode/encode.h"
#include "render/graph/graph.h"
#include "render/plan/analysis.h"
#include "render/plan/path.h"
#include "render/plan/plan.h"
#include "render/synth/overlays.h"
#include "words/output_format.h"

namespace quelvox {

namespace {

// Frames enough for the longest beep, with room for the rounding of its length to milliseconds.
int64_t longestTone(const std::vector<Word>& words) {
  double longest = 0;
  for (const Word& w : words) {
    std::optional<Window> win = WindowForWord(w);
    if (w.effect() == Effect::kBeep && win) longest = std::max(longest, win->end - win->start);
  }
  return longest > 0 ? static_cast<int64_t>(std::ceil((longest + 0.001) * kRenderRate)) : 0;
}

// Every replacement window, widened to whole milliseconds, in piece order.
std::vector<Window> replacementWindows(const std::vector<decodedPiece>& decoded) {
  std::vector<Window> out;
  for (const decodedPiece& d : decoded) {
    for (const instrumentalWindow& w : d.windows) {
      out.push_back({std::floor(w.window.start * 1000) / 1000, std::ceil(w.window.end * 1000) / 1000});
    }
  }
  return out;
}

bool usesScratch(const std::vector<Word>& words) {
  return std::any_of(words.begin(), words.end(), [](const Word& w) {
    return w.effect() == Effect::kScratch && WindowForWord(w).has_value();
  });
}

// Whether some word is covered by a sound mixed over the silenced song, or a piece is spliced in.
bool mixes(const std::vector<Word>& words, bool instrumental) {
  return instrumental || std::any_of(words.begin(), words.end(), [](const Word& w) {
           Cover c = InfoOf(w.effect()).cover;
           return c != Cover::kSilence && c != Cover::kInstrumental && WindowForWord(w).has_value();
         });
}

// ffmpeg's white noise from a fixed seed, so that a render with instrumental windows (which
// matches levels against it) sounds the same every time.
void seedNoise(std::string& graph) {
  constexpr std::string_view kFrom = "anoisesrc=d=", kTo = "anoisesrc=seed=0:d=";
  for (size_t pos = graph.find(kFrom); pos != std::string::npos; pos = graph.find(kFrom, pos + kTo.size())) {
    graph.replace(pos, kFrom.size(), kTo);
  }
}

// One render: what it prepared, and the runs that start beside it.
class renderRun {
 public:
  renderRun(const Context& ctx, const std::string& input, std::string output, const std::vector<Word>& words,
            const std::string& format, const std::vector<InstrumentalPiece>& pieces,
            const RenderProgress& progress)
      : ctx_(ctx),
        input_(input),
        out_(std::move(output)),
        words_(words),
        format_(format),
        pieces_(pieces),
        progress_(progress) {}

  ~renderRun() {
    for (const decodedPiece& d : inst_.decoded) {
      if (!d.path.empty()) ::unlink(d.path.c_str());
    }
  }

  // Plans the instrumental pieces, matches their levels and finds the scratch sound.
  Status Prepare();
  // The path for the words as rendered, under amix's answer `normalize`.
  RenderPath Choose(bool normalize) const {
    bool render_rate = OutputFormatOf(format_).sample_rate == kRenderRate;
    return ChooseRenderPath(FactsOf(inst_.words, !replaced_.empty(), render_rate, normalize));
  }
  // Starts what `path` needs beside the render: the song's decoder, the sounds, the streamed
  // analysis and the amix probe (which ends `attempt` when its answer is no).
  void StartBeside(RenderPath path, const Context& attempt);
  // Whether the render mixes at all (else amix is never asked about).
  bool Mixes() const { return mixes(inst_.words, !replaced_.empty()); }
  // amix's answer: whether it has the "normalize" option (yes without a mix: nothing asks).
  bool Normalize() { return probe_.valid() ? probe_.get() : true; }
  // Measures the song before the render, unless the render streams its analysis.
  void Analyse() {
    if (!streamed_) planned_ = planEffects(r_, ctx_, input_, inst_.words, scratch_);
  }
  // Makes the output on `path` under `c`; `answered`, when given, is asked before it is kept.
  Status Make(RenderPath path, bool normalize, const Context& c, const std::function<Status()>& answered);

  RenderResult Outcome(const Status& st) const {
    RenderResult out{inst_.fallbacks, used_pieces_, std::nullopt};
    if (!st) out.error = st.error();
    return out;
  }

 private:
  Status makeOneGraph(bool normalize, const Context& c, const std::function<Status()>& answered);
  Status makeSynthesized(RenderPath path, const Context& c, const std::function<Status()>& answered);
  Status encode(std::string graph, std::vector<std::string> input_args, int inputs, bool normalize,
                const Context& c, const std::function<Status()>& inputs_whole);
  void startFeed() {
    if (feed_) return;
    if (Result<std::unique_ptr<PipeFeed>> started = StartSongFeed(r_, ctx_, input_))
      feed_ = std::move(*started);
  }
  void loadSources(const Context& c) {
    if (sources_.valid()) return;
    sources_ =
        std::async(std::launch::async, [r = r_, c, tone = longestTone(inst_.words), scratch = scratch_] {
          return LoadOverlaySources(r, c, tone, scratch);
        }).share();
  }

  renderFFmpeg r_;
  const Context& ctx_;
  const std::string& input_;
  std::string out_;
  const std::vector<Word>& words_;
  const std::string& format_;
  const std::vector<InstrumentalPiece>& pieces_;
  const RenderProgress& progress_;

  InstrumentalPlan inst_;
  std::vector<Window> replaced_;
  std::string scratch_;
  std::vector<int> used_pieces_;
  std::unique_ptr<PipeFeed> feed_;
  std::shared_future<Result<OverlaySources>> sources_;
  std::unique_ptr<StreamedEffectPlan> streamed_;
  std::shared_future<bool> probe_;
  EffectPlan planned_;
};

Status renderRun::Prepare() {
  // The song's decoder gets ready while the instrumental pieces are decoded, which takes a while.
  if (!pieces_.empty()) startFeed();
  inst_ = planInstrumental(r_, ctx_, words_, pieces_, kRenderRate);
  replaced_ = replacementWindows(inst_.decoded);
  if (!replaced_.empty()) {
    if (Status st = matchInstrumentalLevels(r_, ctx_, input_, kRenderRate, pieces_, inst_.decoded); !st)
      return st;
  }
  if (usesScratch(inst_.words)) {
    Result<std::string> scratch = EnsureScratchAsset();
    if (!scratch) return Fail(Wrap(scratch.error(), "scratch asset"));
    scratch_ = *scratch;
  }
  return {};
}

void renderRun::StartBeside(RenderPath path, const Context& attempt) {
  RenderFacts facts = FactsOf(inst_.words, !replaced_.empty(), true, true);
  if (StreamsAnalysis(path, facts)) {
    streamed_ = std::make_unique<StreamedEffectPlan>(r_, ctx_, input_, inst_.words, scratch_);
  }
  // The program's mix decodes the song its own way.
  if (path == RenderPath::kProgramMix) {
    feed_.reset();
  } else {
    startFeed();
  }
  if (path != RenderPath::kOneGraph) loadSources(ctx_);
  if (!Mixes()) return;
  bool guessed = path == RenderPath::kProgramMix;
  probe_ = std::async(std::launch::async, [r = r_, ctx = ctx_, attempt, guessed] {
             bool has = hasAmixNormalize(r, ctx);
             if (!has && guessed) attempt.Cancel();
             return has;
           }).share();
}

Status renderRun::Make(RenderPath path, bool normalize, const Context& c,
                       const std::function<Status()>& answered) {
  VerboseLine(fmt::format("[effects] render path: {}", RenderPathName(path)));
  if (path == RenderPath::kOneGraph) return makeOneGraph(normalize, c, answered);
  return makeSynthesized(path, c, answered);
}

Status renderRun::makeOneGraph(bool normalize, const Context& c, const std::function<Status()>& answered) {
  EffectPlan effects = planned_;
  if (streamed_) effects = {streamed_->Gains(c), streamed_->Repeat(c).value_or(RepeatPlan{})};
  std::string graph = OneGraph(PlanRender(inst_.words, effects.gains, effects.repeat, replaced_), normalize);
  if (words_.empty()) {
    graph = BuildFilterString({});
  } else if (inst_.words.empty()) {
    graph = "[0:a]anull[out]";
  }
  std::vector<std::string> input_args;
  int inputs = 1;
  if (!scratch_.empty()) {
    input_args = {"-stream_loop", "-1", "-i", toolFileArg(scratch_)};
    inputs = 2;
  }
  return encode(std::move(graph), std::move(input_args), inputs, normalize, c, answered);
}

Status renderRun::makeSynthesized(RenderPath path, const Context& c,
                                  const std::function<Status()>& answered) {
  // A streamed analysis tells the gains and the donors as the write reaches them.
  RenderPlan plan = PlanRender(inst_.words, planned_.gains, planned_.repeat, replaced_, !streamed_);
  SynthesizedOverlays synth = SynthesizedOverlaysOf(plan);
  if (synth.empty()) return makeOneGraph(true, c, answered);
  loadSources(c);
  SoundLevel level_of;
  LaterDonors donors;
  if (streamed_) {
    level_of = [s = streamed_.get()](const placedSound& sound, const Context& wait) {
      double gain = s->Gain(sound.word, wait);
      return gain > 0 ? PrintedGain(gain) : sound.level;
    };
    donors = [s = streamed_.get(),
              words = inst_.words](const Context& wait) -> std::optional<std::vector<placedCut>> {
      std::optional<RepeatPlan> repeat = s->Repeat(wait);
      if (!repeat) return std::nullopt;
      return DonorCuts(words, *repeat, {});
    };
  }
  std::unique_ptr<PipeFeed> song;
  if (path == RenderPath::kProgramMix) {
    if (Result<std::unique_ptr<PipeFeed>> started =
            StartMutedSongFeed(r_, c, input_, synth.silence, kSynthRate))
      song = std::move(*started);
  }
  Result<std::unique_ptr<OverlayStream>> stream =
      OverlayStream::Start(r_, c, synth, sources_, input_, level_of, donors, std::move(song));
  // No place for the stream's pipe: the one graph needs none.
  if (!stream) return makeOneGraph(true, c, answered);
  OverlayStream& overlays = **stream;
  // Without the song's own decoder, the program's mix falls back to ffmpeg mixing the stream.
  if (overlays.Mixes()) return executeProgramMix(r_, c, input_, out_, format_, overlays, progress_, answered);
  auto whole = [&overlays, &answered]() -> Status {
    if (Status st = overlays.Finish(); !st) return st;
    return answered ? answered() : Status{};
  };
  return encode(SynthesizedGraph(plan, 1), rawPCMInputArgs(kSynthRate, overlays.path()), 2, true, c, whole);
}

Status renderRun::encode(std::string graph, std::vector<std::string> input_args, int inputs, bool normalize,
                         const Context& c, const std::function<Status()>& inputs_whole) {
  if (!replaced_.empty() || inst_.fallbacks > 0) seedNoise(graph);
  SplicedGraph spliced =
      instrumentalGraph(graph, input_args, inputs, kRenderRate, normalize, pieces_, inst_.decoded);
  used_pieces_ = spliced.used_pieces;
  return executeAudioGraphWithProgress(r_, c, input_, out_, spliced.graph, format_, spliced.input_args,
                                       progress_, inputs_whole, std::move(feed_));
}

}  // namespace

RenderResult RenderAudioWithPiecesUsing(const Context& ctx, const std::string& input,
                                        const std::string& output, const std::vector<Word>& words,
                                        const std::string& format,
                                        const std::vector<InstrumentalPiece>& pieces,
                                        const RenderProgress& progress) {
  renderRun run(ctx, input, output.empty() ? OutputFileName(input, format) : output, words, format, pieces,
                progress);
  if (Status st = run.Prepare(); !st) return run.Outcome(st);
  // The program's mix starts before amix's answer, as if it were yes (every ffmpeg since 4.4 says
  // so), and keeps its output only once the answer is there. A no stops it, and the render starts
  // again with the one graph's legacy mix. Every other path waits for the answer.
  RenderPath path = run.Choose(true);
  bool guessed = path == RenderPath::kProgramMix && run.Mixes();
  Context attempt = guessed ? ctx.WithCancel() : ctx;
  run.StartBeside(path, attempt);
  if (!guessed) {
    run.Analyse();
    bool normalize = run.Normalize();
    return run.Outcome(run.Make(run.Choose(normalize), normalize, ctx, {}));
  }
  auto answered = [&run]() -> Status {
    return run.Normalize() ? Status{} : Fail(Error("amix has no normalize option"));
  };
  Status st = run.Make(path, true, attempt, answered);
  if (!st && !run.Normalize() && !ctx.Done()) st = run.Make(run.Choose(false), false, ctx, {});
  return run.Outcome(st);
}

}  // namespace quelvox
