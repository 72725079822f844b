#include "render/render.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>

#include "base/scope_guard.h"
#include "effects/levels.h"
#include "effects/repeat.h"
#include "effects/window.h"
#include "instrumental/levels.h"
#include "instrumental/plan.h"
#include "instrumental/splice.h"
#include "media/scratch.h"
#include "media/tools.h"
#include "render/analysis.h"
#include "render/feed.h"
#include "render/ffmpeg.h"
#include "render/graph.h"
#include "render/overlays.h"
#include "words/output_format.h"

namespace quelvox {

namespace {

constexpr int kRenderRate = 44100;

// Whether a word with a usable window has an effect for which `pred` holds.
template <class Pred>
bool anyCovered(const std::vector<Word>& words, Pred pred) {
  return std::any_of(words.begin(), words.end(),
                     [&](const Word& w) { return pred(InfoOf(w.effect())) && WindowForWord(w).has_value(); });
}

bool usesEffect(const std::vector<Word>& words, Effect effect) {
  return anyCovered(words, [&](const EffectInfo& e) { return e.effect == effect; });
}

// Whether some word is covered by a sound mixed over the silenced song.
bool usesOverlay(const std::vector<Word>& words) {
  return anyCovered(words, [](const EffectInfo& e) {
    return e.cover != Cover::kSilence && e.cover != Cover::kInstrumental;
  });
}

// How many words with a usable window are covered by a sound mixed over the silenced song that no
// choice of the analysis can leave out (every overlay but a repeat donor), and with `donors` also
// the repeat words, which may find no donor.
size_t coveredWords(const std::vector<Word>& words, bool donors) {
  return std::count_if(words.begin(), words.end(), [donors](const Word& w) {
    Cover cover = InfoOf(w.effect()).cover;
    return (cover == Cover::kGenerated || cover == Cover::kScratchSound || cover == Cover::kSourceCut ||
            (donors && cover == Cover::kDonor)) &&
           WindowForWord(w).has_value();
  });
}

// Whether the constant-cost graph is certain, whatever the analysis finds.
bool certainlySynthesized(const std::vector<Word>& words) {
  return coveredWords(words, false) > kConstantCostOverlays;
}

// Frames enough for the longest beep, with room for the rounding of its length to milliseconds.
int64_t longestTone(const std::vector<Word>& words) {
  double longest = 0;
  for (const Word& w : words) {
    std::optional<Window> win = WindowForWord(w);
    if (w.effect() == Effect::kBeep && win) longest = std::max(longest, win->end - win->start);
  }
  return longest > 0 ? static_cast<int64_t>(std::ceil((longest + 0.001) * kRenderRate)) : 0;
}

// The tone (when `tone_frames` > 0) and the scratch sound (when `scratch_path` is set), loading
// beside the caller.
std::shared_future<Result<OverlaySources>> loadSources(const renderFFmpeg& r, const Context& ctx,
                                                       int64_t tone_frames, const std::string& scratch_path) {
  return std::async(std::launch::async,
                    [r, ctx, tone_frames, scratch_path] {
                      return LoadOverlaySources(r, ctx, tone_frames, scratch_path);
                    })
      .share();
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

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

RenderResult RenderAudioWithPiecesUsing(const Context& ctx, const std::string& input,
                                        const std::string& output, const std::vector<Word>& words,
                                        const std::string& format,
                                        const std::vector<InstrumentalPiece>& pieces,
                                        const RenderProgress& progress) {
  renderFFmpeg r;
  std::string out = output.empty() ? OutputFileName(input, format) : output;
  // The decoder that feeds the song to the encode gets ready while the render prepares (the
  // instrumental pieces take a while), unless the program makes the mix itself (below), which
  // decodes the song its own way.
  std::unique_ptr<PipeFeed> feed;
  auto startFeed = [&] {
    if (Result<std::unique_ptr<PipeFeed>> started = StartSongFeed(r, ctx, input)) feed = std::move(*started);
  };
  if (!pieces.empty()) startFeed();
  InstrumentalPlan plan = planInstrumental(r, ctx, words, pieces, kRenderRate);
  ScopeGuard remove_decoded([&plan] {
    for (const decodedPiece& d : plan.decoded) {
      if (!d.path.empty()) ::unlink(d.path.c_str());
    }
  });
  RenderResult result{plan.fallbacks, {}, std::nullopt};

  std::string scratch_path;
  std::vector<Window> extra = replacementWindows(plan.decoded);
  if (!extra.empty()) {
    if (Status st = matchInstrumentalLevels(r, ctx, input, kRenderRate, pieces, plan.decoded); !st) {
      result.error = st.error();
      return result;
    }
  }
  if (usesEffect(plan.words, Effect::kScratch)) {
    Result<std::string> scratch = EnsureScratchAsset();
    if (!scratch) {
      result.error = Wrap(scratch.error(), "scratch asset");
      return result;
    }
    scratch_path = *scratch;
  }
  // The gains of the level-matched words are told while the song is analysed, and the encode
  // starts at once: the constant-cost graph synthesises every overlay and sets each sound's level
  // as the write reaches it. With repeat words, whose donors need the whole song's tempo, this is
  // done only when their count calls for the constant-cost graph anyway: the donors are then
  // chosen when the analysis ends, and the write waits for them only once it reaches the first of
  // them. A handful of repeat words keeps the specified graph, made once the analysis has ended:
  // with the program's mix, 10 repeat words on a 240 s song measured 1.49x and 1.58x of a
  // re-encode this way against 1.19x and 1.31x with the specified graph (paired runs).
  std::unique_ptr<StreamedEffectPlan> streamed;
  if (extra.empty() && (HasRepeat(plan.words) ? coveredWords(plan.words, true) > kConstantCostOverlays
                                              : LevelMatchedActions(plan.words))) {
    streamed = std::make_unique<StreamedEffectPlan>(r, ctx, input, plan.words, scratch_path);
  }
  // A render that synthesises its overlays into an MP3 has the program mix them into the silenced
  // song too, and the encoder reads the mix: the mix is the graph's, with no ffmpeg run for the
  // mixer. An Opus output keeps the mixer, whose mix runs at the encoder's 48 kHz.
  bool program_mix = !feed && extra.empty() && OutputFormatOf(format).sample_rate == kRenderRate;
  if (!feed && !(program_mix && (streamed || certainlySynthesized(plan.words)))) startFeed();
  // With the constant-cost graph certain, the tone and the scratch sound it is synthesised from
  // are made while the song is analysed.
  std::shared_future<Result<OverlaySources>> sources;
  if (streamed || certainlySynthesized(plan.words)) {
    sources = loadSources(r, ctx, longestTone(plan.words), scratch_path);
  }
  // The mixer's options are asked for while the song is analysed. A render that the program mixes
  // needs amix's "normalize" option only to be the one it is (without the option the graph's
  // legacy mix applies): it starts at once as if the answer were yes, which every ffmpeg since 4.4
  // gives, and keeps its output only once the answer is there. A no stops it, and the render
  // starts again with the legacy mix.
  const bool mixes = !extra.empty() || usesOverlay(plan.words);
  const bool guess_normalize = mixes && program_mix && (streamed || certainlySynthesized(plan.words));
  Context attempt_ctx = guess_normalize ? ctx.WithCancel() : ctx;
  std::shared_future<bool> has_normalize;
  if (mixes) {
    has_normalize = std::async(std::launch::async, [&r, &ctx, attempt_ctx, guess_normalize] {
                      bool has = hasAmixNormalize(r, ctx);
                      if (!has && guess_normalize) attempt_ctx.Cancel();
                      return has;
                    }).share();
  }
  EffectPlan planned;
  if (!streamed) planned = planEffects(r, ctx, input, plan.words, scratch_path);

  // Makes the output with `normalize` as amix's answer, under `c`; `answered`, when given, is asked
  // before the output is kept.
  auto renderWith = [&](bool normalize, const Context& c, const std::function<Status()>& answered) -> Status {
    EffectPlan effects = planned;
    std::vector<std::string> input_args;  // after the song, which the encode reads as input 0
    // Without the constant-cost graph the gains and the donors are written into the graph: wait for
    // the whole analysis.
    auto waitForAll = [&] {
      effects.gains = streamed->Gains(c);
      effects.repeat = streamed->Repeat(c).value_or(RepeatPlan{});
    };
    SoundLevel level_of;
    LaterDonors donors;
    if (streamed && normalize) {
      level_of = [s = streamed.get()](const placedSound& sound, const Context& wait) {
        double gain = s->Gain(sound.word, wait);
        return gain > 0 ? PrintedGain(gain) : sound.level;
      };
      donors = [s = streamed.get(),
                words = plan.words](const Context& wait) -> std::optional<std::vector<placedCut>> {
        std::optional<RepeatPlan> repeat = s->Repeat(wait);
        if (!repeat) return std::nullopt;
        return DonorCuts(words, *repeat, {});
      };
    } else if (streamed) {
      waitForAll();
    }

    // Input 1 is the scratch sound for the specified graph; the constant-cost graph reads all its
    // overlays from one raw input that the program synthesises instead.
    LaneInputs lanes{1};
    lanes.donors_later = static_cast<bool>(donors);
    std::string graph =
        buildFilterStringWithRepeat(plan.words, effects.gains, effects.repeat, normalize, extra,
                                    level_of ? GraphShape::kConstantCost : GraphShape::kAuto, &lanes);
    std::unique_ptr<OverlayStream> overlays;
    int inputs = 1;
    if (lanes.synth_input >= 0) {
      if (!sources.valid()) sources = loadSources(r, c, longestTone(plan.words), scratch_path);
      std::unique_ptr<PipeFeed> song;
      if (program_mix) {
        if (Result<std::unique_ptr<PipeFeed>> started =
                StartMutedSongFeed(r, c, input, lanes.silence, kSynthRate))
          song = std::move(*started);
      }
      Result<std::unique_ptr<OverlayStream>> started =
          OverlayStream::Start(r, c, lanes, sources, input, level_of, donors, std::move(song));
      if (!started && level_of) {
        // No place for the stream's pipe: the gains and the donors go into the graph, which then
        // needs no stream for a handful of words.
        waitForAll();
        lanes = LaneInputs{1};
        graph = buildFilterStringWithRepeat(plan.words, effects.gains, effects.repeat, normalize, extra,
                                            GraphShape::kAuto, &lanes);
        if (lanes.synth_input >= 0) started = OverlayStream::Start(r, c, lanes, sources, input);
      }
      if (lanes.synth_input >= 0) {
        if (!started) return Fail(started.error());
        overlays = std::move(*started);
      }
    }
    // The program's mix needs no graph for ffmpeg: the encoder reads the mix as it is.
    if (overlays && overlays->Mixes())
      return executeProgramMix(r, c, input, out, format, *overlays, progress, answered);
    if (overlays) {
      std::vector<std::string> raw = rawPCMInputArgs(kSynthRate, overlays->path());
      input_args.insert(input_args.end(), raw.begin(), raw.end());
      ++inputs;
    }
    if (inputs == 1 && !scratch_path.empty()) {
      input_args.insert(input_args.end(), {"-stream_loop", "-1", "-i", toolFileArg(scratch_path)});
      inputs = 2;
    }
    if (words.empty()) {
      graph = BuildFilterString({});
    } else if (plan.words.empty()) {
      graph = "[0:a]anull[out]";
    }
    if (!extra.empty() || plan.fallbacks > 0) replaceAll(graph, "anoisesrc=d=", "anoisesrc=seed=0:d=");
    SplicedGraph spliced =
        instrumentalGraph(graph, input_args, inputs, kRenderRate, normalize, pieces, plan.decoded);
    result.used_pieces = spliced.used_pieces;

    auto overlays_whole = [&overlays, &answered]() -> Status {
      if (Status st = overlays ? overlays->Finish() : Status{}; !st) return st;
      return answered ? answered() : Status{};
    };
    return executeAudioGraphWithProgress(r, c, input, out, spliced.graph, format, spliced.input_args,
                                         progress, overlays_whole, std::move(feed));
  };

  if (!guess_normalize) {
    bool normalize = has_normalize.valid() ? has_normalize.get() : true;  // no mix needed, no probe
    if (Status st = renderWith(normalize, ctx, {}); !st) result.error = st.error();
    return result;
  }
  auto answered = [&]() -> Status {
    return has_normalize.get() ? Status{} : Fail(Error("amix has no normalize option"));
  };
  Status st = renderWith(true, attempt_ctx, answered);
  if (!st && !has_normalize.get() && !ctx.Done()) st = renderWith(false, ctx, {});
  if (!st) result.error = st.error();
  return result;
}

}  // namespace quelvox
