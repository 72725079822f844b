#include "render/graph/graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "effects/filters.h"
#include "effects/sound.h"

namespace quelvox {

namespace {

std::string joined(const std::vector<std::string>& chains) {
  std::string graph;
  for (size_t i = 0; i < chains.size(); ++i) {
    if (i > 0) graph += ';';
    graph += chains[i];
  }
  return graph;
}

// The main stream, "[muted]": the source with every silenced window silenced by `filter`.
std::vector<std::string> silencing(const std::string& filter) {
  return {"[0:a]asetpts=PTS-STARTPTS[main]", "[main]" + filter + "[muted]"};
}

// The mix of the main stream with the overlay streams into "[out]".
void appendFinalMix(std::vector<std::string>& chains, const std::string& main,
                    const std::vector<std::string>& overlays, bool normalize, bool has_reverse) {
  if (overlays.empty()) {
    chains.push_back(main + "anull[out]");
    return;
  }
  if (!normalize) {
    chains = appendFixedMix(std::move(chains), main, overlays, false, "legacyEffects", "[out]");
    return;
  }
  std::string labels;
  for (const std::string& o : overlays) labels += o;
  chains.push_back(
      fmt::format("{}amix=inputs={}:duration=longest:normalize=0[effects]", labels, overlays.size()));
  if (has_reverse) {
    chains.push_back(main + "[effects]amix=inputs=2:duration=longest:normalize=0[mixed]");
    // The product with a constant one as long as the source cuts the output to the source's length.
    chains.push_back("[0:a]asetpts=PTS-STARTPTS,aeval=1:c=same[control];[mixed][control]amultiply[out]");
  } else {
    chains.push_back(main + "[effects]amix=inputs=2:duration=first:normalize=0[out]");
  }
}

// The source of a generated sound lasting `d` seconds.
std::string generatedSource(Effect effect, double d) {
  const EffectSound& s = SoundOf(effect);
  if (effect == Effect::kBeep) return fmt::format("sine=f={}:d={:.3f}", s.tone_hz, d);
  return fmt::format("anoisesrc=d={:.3f}:c=white:r={}:a={}", d, kRenderRate, s.noise_amplitude);
}

std::string fixedLevel(Effect effect) {
  double level = SoundOf(effect).fixed_level;
  return level == 1 ? "" : fmt::format("{}", level);
}

// The chain of a cut of the song that is shaped (reverse, lowpass), after its trim.
std::string shapedCut(const Overlay& o) {
  double d = o.length();
  double f = std::min(SoundOf(o.effect).fade, 0.5 * d);
  double s = std::max(0.0, d - f);
  return fmt::format(
      "asetpts=PTS-STARTPTS,{},afade=t=in:d={:.3f},afade=t=out:st={:.3f}:d={:.3f},apad,atrim=duration={:.3f}",
      ShapeFilters(o.effect), f, s, f, d);
}

// The one graph under construction: its chains, the main stream's label and the overlays' labels.
struct oneGraph {
  std::vector<std::string> chains;
  std::string main = "[muted]";
  std::vector<std::string> labels;
  size_t scratch_index = 0;
  size_t scratch_count = 0;

  // Adds the chain of overlay `n`, which ends in "[e<n>]".
  void add(const Overlay& o, size_t n) {
    std::string out = fmt::format(",adelay={}|{}[e{}]", o.delay_ms, o.delay_ms, n);
    double d = o.length();
    switch (o.cover) {
      case Cover::kGenerated: {
        std::string raw = fmt::format("[{}{}]", o.effect == Effect::kBeep ? "b" : "n", n);
        chains.push_back(generatedSource(o.effect, d) + raw);
        chains.push_back(raw + GainAndFadeFilter(fixedLevel(o.effect), true, o.gain, d) + out);
        break;
      }
      case Cover::kScratchSound: {
        std::string input = scratch_count > 1 ? fmt::format("[s{}]", scratch_index) : "[1:a]";
        ++scratch_index;
        chains.push_back(fmt::format("{}atrim=0:{:.3f},asetpts=PTS-STARTPTS,", input, d) +
                         GainAndFadeFilter("", false, o.gain, d) + out);
        break;
      }
      case Cover::kDonor:
        // The donor is cut from the already silenced stream, so no flagged word leaks into it.
        chains.push_back(fmt::format("{}asplit=2[mutedAfterRepeat{}][repeatSource{}]", main, o.word, o.word));
        main = fmt::format("[mutedAfterRepeat{}]", o.word);
        chains.push_back(fmt::format("[repeatSource{}]", o.word) + RepeatClipFilter(o.donor, d) + out);
        break;
      default:
        chains.push_back(fmt::format("[0:a]atrim={:.3f}:{:.3f},", o.start, o.end) + shapedCut(o) + out);
        break;
    }
    labels.push_back(fmt::format("[e{}]", n));
  }
};

}  // namespace

std::string OneGraph(const RenderPlan& plan, bool normalize) {
  oneGraph g;
  g.chains = silencing(SilencingFilter(plan));
  g.scratch_count = plan.scratch_count;
  if (plan.scratch_count > 1) {
    std::string labels;
    for (size_t i = 0; i < plan.scratch_count; ++i) labels += fmt::format("[s{}]", i);
    g.chains.push_back(fmt::format("[1:a]asplit={}{}", plan.scratch_count, labels));
  }
  for (size_t n = 0; n < plan.overlays.size(); ++n) g.add(plan.overlays[n], n);
  appendFinalMix(g.chains, g.main, g.labels, normalize, plan.has_reverse);
  return joined(g.chains);
}

std::string SilencingFilter(const RenderPlan& plan) { return SilenceFilter(plan.silenced); }

SynthesizedOverlays SynthesizedOverlaysOf(const RenderPlan& plan) {
  SynthesizedOverlays out = SynthesizedOf(plan);
  out.silence = SilencingFilter(plan);
  return out;
}

std::string SynthesizedGraph(const RenderPlan& plan, int input) {
  std::vector<std::string> chains = silencing(SilencingFilter(plan));
  // The synthesised input holds the reversed sounds already, so the mix ends with the song.
  appendFinalMix(chains, "[muted]", {fmt::format("[{}:a]", input)}, true, false);
  return joined(chains);
}

std::string buildFilterStringWithRepeat(const std::vector<Word>& words, const std::vector<double>& gains,
                                        const RepeatPlan& repeat, bool normalize,
                                        const std::vector<Window>& replaced) {
  return OneGraph(PlanRender(words, gains, repeat, replaced), normalize);
}

std::string BuildFilterStringWithPlan(const std::vector<Word>& words, const std::vector<double>& gains,
                                      const RepeatPlan& repeat) {
  if (words.empty()) return "[0:a]aformat=sample_fmts=s16:sample_rates=44100[out]";
  return buildFilterStringWithRepeat(words, gains, repeat, true, {});
}

std::string BuildFilterString(const std::vector<Word>& words) {
  return BuildFilterStringWithPlan(words, {}, RepeatPlan{});
}

}  // namespace quelvox
