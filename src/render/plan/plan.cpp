#include "render/plan/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/logger.h"
#include "effects/sound.h"

namespace quelvox {

namespace {

// Whole milliseconds of a time printed with three decimals.
int64_t millis(double seconds) { return std::llround(std::stod(fmt::format("{:.3f}", seconds)) * 1000); }

// The first sample that "adelay=<ms>" lets through at `rate`: ffmpeg works the delay out in single
// precision and truncates it.
int64_t adelaySamples(int64_t ms, int rate) {
  float delay = static_cast<float>(ms);
  float samples = delay * static_cast<float>(rate) / 1000.0f;
  return static_cast<int64_t>(samples);
}

// The number of samples of a duration printed with three decimals, as ffmpeg rounds it.
int64_t lengthSamples(double seconds) { return (millis(seconds) * kRenderRate + 500) / 1000; }

Overlay overlayOf(Effect effect, size_t k, const Window& w, double gain) {
  Overlay o;
  o.effect = effect;
  o.cover = InfoOf(effect).cover;
  o.word = k;
  o.start = w.start;
  o.end = w.end;
  o.delay_ms = static_cast<int64_t>(w.start * 1000);
  o.gain = gain;
  return o;
}

// Whether `effect` is covered by an overlay that needs no donor.
bool overlaid(Effect effect) {
  Cover c = InfoOf(effect).cover;
  return c == Cover::kGenerated || c == Cover::kScratchSound || c == Cover::kSourceCut;
}

// Where `p` (a placedSound or placedCut) plays `o` and its fades, as afade works them out from
// the printed durations.
template <class Placed>
void place(const Overlay& o, Placed& p) {
  double f = std::min(SoundOf(o.effect).fade, 0.5 * o.length());
  p.start = adelaySamples(o.delay_ms, kRenderRate);
  p.length = lengthSamples(o.length());
  p.fade_in = lengthSamples(f);
  p.fade_out_start = lengthSamples(std::max(0.0, o.length() - f));
  p.fade_out = p.fade_in;
}

placedSound soundOf(const Overlay& o) {
  placedSound p;
  p.effect = o.effect;
  double fixed = SoundOf(o.effect).fixed_level * (o.cover == Cover::kGenerated ? M_SQRT1_2 : 1);
  p.level = o.gain > 0 ? PrintedGain(o.gain) : fixed;
  p.word = o.word;
  place(o, p);
  return p;
}

placedCut cutOf(const Overlay& o) {
  placedCut c;
  c.effect = o.effect;
  bool donor = o.cover == Cover::kDonor;
  c.from = lengthSamples(donor ? o.donor.start : o.start);
  c.to = lengthSamples(donor ? o.donor.end : o.end);
  c.loop = donor && !o.donor.aligned();
  place(o, c);
  return c;
}

// The order in which sounds starting at the same sample are made (and their noise is drawn): mono
// tones and noise, then level-matched ones, then scratch sounds, each in word order.
int soundGroup(const Overlay& o) {
  if (o.cover == Cover::kScratchSound) return 2;
  return o.gain > 0 ? 1 : 0;
}

}  // namespace

RenderPlan PlanRender(const std::vector<Word>& words, const std::vector<double>& gains,
                      const RepeatPlan& repeat, const std::vector<Window>& replaced, bool donors) {
  RenderPlan plan;
  plan.replaced = replaced;
  std::vector<std::optional<Window>> windows;
  double horizon = 0;
  for (const Word& w : words) {
    windows.push_back(WindowForWord(w));
    if (!windows.back()) continue;
    plan.scratch_count += w.effect() == Effect::kScratch;
    plan.has_reverse = plan.has_reverse || w.effect() == Effect::kReverse;
    horizon = std::max(horizon, windows.back()->end);
  }
  for (const Window& w : replaced) horizon = std::max(horizon, w.end);
  plan.silenced = ProtectedWindows(words);
  std::vector<Window> exclusions = plan.silenced;
  exclusions.insert(exclusions.end(), replaced.begin(), replaced.end());
  for (size_t k = 0; k < words.size(); ++k) {
    if (!windows[k]) continue;
    Effect effect = words[k].effect();
    const Window& w = *windows[k];
    if (overlaid(effect)) {
      plan.overlays.push_back(overlayOf(effect, k, w, k < gains.size() ? gains[k] : 0));
      continue;
    }
    if (effect != Effect::kRepeat) continue;
    Overlay o = overlayOf(effect, k, w, 0);
    if (!donors) {
      plan.later_donor_ms = plan.later_donor_ms < 0 ? o.delay_ms : std::min(plan.later_donor_ms, o.delay_ms);
      continue;
    }
    // Later repeat words may take donors up to this far out, whether or not this one finds one.
    horizon = std::max(horizon, w.end + (w.end - w.start));
    std::optional<RepeatChoice> donor = ChooseRepeatDonor(exclusions, w.start, w.end, horizon, repeat);
    if (!donor) continue;  // silenced only
    LogLine(fmt::format("[effects] {} (word {:.3f}-{:.3f})", donor->Describe(), w.start, w.end));
    o.donor = *donor;
    plan.overlays.push_back(o);
  }
  return plan;
}

double PrintedGain(double gain) { return std::stod(fmt::format("{:.4f}", gain)); }

SynthesizedOverlays SynthesizedOf(const RenderPlan& plan) {
  SynthesizedOverlays out;
  std::vector<const Overlay*> sounds;
  for (const Overlay& o : plan.overlays) {
    if (o.cover == Cover::kGenerated || o.cover == Cover::kScratchSound) sounds.push_back(&o);
  }
  std::stable_sort(sounds.begin(), sounds.end(),
                   [](const Overlay* a, const Overlay* b) { return soundGroup(*a) < soundGroup(*b); });
  for (const Overlay* o : sounds) out.sounds.push_back(soundOf(*o));
  std::stable_sort(out.sounds.begin(), out.sounds.end(),
                   [](const placedSound& a, const placedSound& b) { return a.start < b.start; });
  // Cuts of the song first, then donors, as the decode for the cuts reads them.
  for (Cover cover : {Cover::kSourceCut, Cover::kDonor}) {
    for (const Overlay& o : plan.overlays) {
      if (o.cover == cover) out.cuts.push_back(cutOf(o));
    }
  }
  SortCutsByFrom(out.cuts);
  if (plan.later_donor_ms >= 0) out.donors_from = adelaySamples(plan.later_donor_ms, kRenderRate);
  return out;
}

void SortCutsByFrom(std::vector<placedCut>& cuts) {
  std::stable_sort(cuts.begin(), cuts.end(),
                   [](const placedCut& a, const placedCut& b) { return a.from < b.from; });
}

std::vector<placedCut> DonorCuts(const std::vector<Word>& words, const RepeatPlan& repeat,
                                 const std::vector<Window>& replaced) {
  std::vector<placedCut> cuts;
  for (const Overlay& o : PlanRender(words, {}, repeat, replaced).overlays) {
    if (o.cover == Cover::kDonor) cuts.push_back(cutOf(o));
  }
  SortCutsByFrom(cuts);
  return cuts;
}

}  // namespace quelvox
