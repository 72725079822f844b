#include "render/graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/logger.h"
#include "effects/filters.h"

namespace quelvox {

namespace {

std::string delayed(const std::string& chain, int64_t delay_ms, size_t n) {
  return fmt::format("{},adelay={}|{}[e{}]", chain, delay_ms, delay_ms, n);
}

// The chain of a generated or cut overlay for the word window [ws, we], or nothing for effects
// that only silence here. `scratch_label` is the scratch input this word plays.
std::optional<std::string> overlayChain(Effect effect, double ws, double we, double gain, size_t n,
                                        const std::string& scratch_label) {
  double d = we - ws;
  auto delay = static_cast<int64_t>(ws * 1000);
  switch (effect) {
    case Effect::kBeep:
      return fmt::format("sine=f=800:d={:.3f}[b{}];", d, n) +
             delayed(fmt::format("[b{}]{}", n, GainAndFadeFilter("0.9", true, gain, d)), delay, n);
    case Effect::kWhiteNoise:
      return fmt::format("anoisesrc=d={:.3f}:c=white:r=44100:a={}[n{}];", d, 0.3, n) +
             delayed(fmt::format("[n{}]{}", n, GainAndFadeFilter("", true, gain, d)), delay, n);
    case Effect::kScratch:
      return delayed(fmt::format("{}atrim=0:{:.3f},asetpts=PTS-STARTPTS,{}", scratch_label, d,
                                 GainAndFadeFilter("", false, gain, d)),
                     delay, n);
    case Effect::kLowpass:
    case Effect::kReverse: {
      bool reverse = effect == Effect::kReverse;
      double f = std::min(reverse ? 0.015 : 0.01, 0.5 * d);
      double s = std::max(0.0, d - f);
      std::string shape = reverse ? "acrusher=bits=6:mix=1,highpass=f=250,lowpass=f=4500,areverse"
                                  : fmt::format("lowpass=f={}:p=2,lowpass=f={}:p=2", 200, 200);
      return delayed(fmt::format("[0:a]atrim={:.3f}:{:.3f},asetpts=PTS-STARTPTS,{},afade=t=in:d={:.3f},"
                                 "afade=t=out:st={:.3f}:d={:.3f},apad,atrim=duration={:.3f}",
                                 ws, we, shape, f, s, f, d),
                     delay, n);
    }
    case Effect::kMute:
    case Effect::kRepeat:
    case Effect::kInstrumental:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string buildFilterStringWithRepeat(const std::vector<Word>& words, const std::vector<double>& gains,
                                        const RepeatPlan& plan, bool normalize,
                                        const std::vector<Window>& extra) {
  std::vector<std::optional<Window>> windows;
  size_t scratch_count = 0;
  bool has_reverse = false;
  double horizon = 0;
  for (const Word& w : words) {
    windows.push_back(WindowForWord(w));
    if (!windows.back()) continue;
    scratch_count += w.effect() == Effect::kScratch;
    has_reverse = has_reverse || w.effect() == Effect::kReverse;
    horizon = std::max(horizon, windows.back()->end);
  }
  for (const Window& w : extra) horizon = std::max(horizon, w.end);

  std::vector<Window> protected_windows = ProtectedWindows(words);
  std::vector<Window> exclusions = protected_windows;
  exclusions.insert(exclusions.end(), extra.begin(), extra.end());
  std::vector<std::string> chains{"[0:a]asetpts=PTS-STARTPTS[main]"};
  if (protected_windows.empty()) {
    chains.push_back("[main]anull[muted]");
  } else {
    chains.push_back(
        fmt::format("[main]volume='{}':eval=frame[muted]", MuteVolumeExpression(protected_windows)));
  }
  if (scratch_count > 1) {
    std::string labels;
    for (size_t i = 0; i < scratch_count; ++i) labels += fmt::format("[s{}]", i);
    chains.push_back(fmt::format("[1:a]asplit={}{}", scratch_count, labels));
  }

  std::string main = "[muted]";
  std::vector<std::string> overlays;
  size_t scratch_index = 0;
  for (size_t k = 0; k < words.size(); ++k) {
    if (!windows[k]) continue;
    Effect effect = words[k].effect();
    double ws = windows[k]->start, we = windows[k]->end;
    if (effect == Effect::kRepeat) {
      double d = we - ws;
      // Later repeat words may take donors up to this far out, whether or not this one finds one.
      horizon = std::max(horizon, we + d);
      std::optional<RepeatChoice> donor = ChooseRepeatDonor(exclusions, ws, we, horizon, plan);
      if (!donor) continue;  // silenced only
      LogLine(fmt::format("[effects] {} (word {:.3f}-{:.3f})", donor->Describe(), ws, we));
      // The donor is cut from the already silenced stream, so no flagged word leaks into it.
      chains.push_back(fmt::format("{}asplit=2[mutedAfterRepeat{}][repeatSource{}]", main, k, k));
      main = fmt::format("[mutedAfterRepeat{}]", k);
      size_t n = overlays.size();
      chains.push_back(delayed(fmt::format("[repeatSource{}]{}", k, RepeatClipFilter(*donor, d)),
                               static_cast<int64_t>(ws * 1000), n));
      overlays.push_back(fmt::format("[e{}]", n));
      continue;
    }
    std::string scratch_label = "[1:a]";
    if (effect == Effect::kScratch) {
      if (scratch_count > 1) scratch_label = fmt::format("[s{}]", scratch_index);
      ++scratch_index;
    }
    double gain = k < gains.size() ? gains[k] : 0;
    if (auto chain = overlayChain(effect, ws, we, gain, overlays.size(), scratch_label)) {
      chains.push_back(*chain);
      overlays.push_back(fmt::format("[e{}]", overlays.size()));
    }
  }

  if (overlays.empty()) {
    chains.push_back(main + "anull[out]");
  } else if (!normalize) {
    chains = appendFixedMix(std::move(chains), main, overlays, false, "legacyEffects", "[out]");
  } else {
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

  std::string graph;
  for (size_t i = 0; i < chains.size(); ++i) {
    if (i > 0) graph += ';';
    graph += chains[i];
  }
  return graph;
}

std::string BuildFilterStringWithPlan(const std::vector<Word>& words, const std::vector<double>& gains,
                                      const RepeatPlan& plan) {
  if (words.empty()) return "[0:a]aformat=sample_fmts=s16:sample_rates=44100[out]";
  return buildFilterStringWithRepeat(words, gains, plan, true, {});
}

std::string BuildFilterString(const std::vector<Word>& words) {
  return BuildFilterStringWithPlan(words, {}, RepeatPlan{});
}

}  // namespace quelvox
