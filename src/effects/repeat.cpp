/*
 * Picks another passage of the same song to cover a word and writes the ffmpeg filter chain that
 * cuts it out. NewRepeatPlan settles the tempo, ChooseRepeatDonor first tries spans a whole number
 * of bars away, and only if none fits does it take the nearest clean gap. The `bars` value of the
 * resulting RepeatChoice then decides whether RepeatClipFilter pads or loops the clip.
 */
#include "effects/repeat.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "effects/filters.h"

namespace quelvox {

namespace {

constexpr int kMaxBars = 4;
constexpr double kShortest = 0.01;
constexpr double kLowestTagBPM = 50;
constexpr double kHighestTagBPM = 220;

}  // namespace

std::string RepeatPlan::Describe() const {
  // These strings must match the ones NewRepeatPlan stores; any other value is described as no
  // tempo.
  if (tempo_source == "id3-tbpm") return fmt::format("repeat tempo: ID3 TBPM {:.2f} BPM", bpm);
  if (tempo_source == "estimated") {
    return fmt::format("repeat tempo: estimated {:.2f} BPM (confidence {:.2f})", bpm, confidence);
  }
  return "repeat tempo: none (nearest clean gap)";
}

std::string RepeatChoice::Describe() const {
  if (bars < 0) return fmt::format("repeat donor: {} bar(s) back [{:.3f}-{:.3f}]", -bars, start, end);
  if (bars > 0) return fmt::format("repeat donor: {} bar(s) forward [{:.3f}-{:.3f}]", bars, start, end);
  return fmt::format("repeat donor: fallback nearest clean gap [{:.3f}-{:.3f}]", start, end);
}

bool HasRepeat(const std::vector<Word>& words) {
  return std::any_of(words.begin(), words.end(), [](const Word& w) {
    return w.effect() == Effect::kRepeat && WindowForWord(w).has_value();
  });
}

RepeatPlan NewRepeatPlan(const std::optional<TempoEstimate>& estimate, double tag_bpm, double duration) {
  RepeatPlan plan;
  plan.duration = duration;
  // A tag of 120 BPM gives 0.5 s per beat and wins over any estimate. A tag outside the range, or
  // one that is not finite, falls through to the estimate; without either, beat_period stays 0,
  // which turns bar alignment off.
  if (std::isfinite(tag_bpm) && tag_bpm >= kLowestTagBPM && tag_bpm <= kHighestTagBPM) {
    plan.beat_period = 60 / tag_bpm;
    plan.tempo_source = "id3-tbpm";
    plan.bpm = tag_bpm;
  } else if (estimate && estimate->beat_period > 0) {
    plan.beat_period = estimate->beat_period;
    plan.tempo_source = "estimated";
    plan.bpm = estimate->bpm;
    plan.confidence = estimate->confidence;
  }
  return plan;
}

std::optional<RepeatChoice> alignedDonor(const std::vector<Window>& exclusions, double ws, double we,
                                         double limit, const RepeatPlan& plan) {
  // A bar is taken as four beats: 2 s at 120 BPM.
  double bar = 4 * plan.beat_period;
  if (!std::isfinite(bar) || bar <= 0 || we - ws < kShortest) return std::nullopt;
  double upper = plan.duration > 0 ? plan.duration : limit;
  std::vector<int> order;
  // The order is -1, -2, -3, -4, 1, 2, 3, 4, so even four bars back is preferred to one bar
  // forward.
  for (int k = 1; k <= kMaxBars; ++k) order.push_back(-k);
  for (int k = 1; k <= kMaxBars; ++k) order.push_back(k);
  for (int k : order) {
    // Rounding comes before the checks, and RepeatClipFilter prints three decimals, so the span
    // that was checked is the span that is cut. With a 2 s bar and k = -1, a window of 10.0004 to
    // 10.6002 gives 8.000 to 8.601.
    double start = std::floor((ws + k * bar) * 1000) / 1000;
    double end = std::ceil((we + k * bar) * 1000) / 1000;
    if (start < 0 || end > upper) continue;
    // Spans that only touch an exclusion are allowed. When the word's own window is among the
    // exclusions, a 3 s word with 2 s bars fails at one bar back and can first fit at two.
    bool overlaps = std::any_of(exclusions.begin(), exclusions.end(),
                                [&](const Window& w) { return start < w.end && end > w.start; });
    if (!overlaps) return RepeatChoice{k, start, end};
  }
  return std::nullopt;
}

std::vector<Window> cleanGaps(const std::vector<Window>& windows, double horizon) {
  std::vector<Window> gaps;
  if (!std::isfinite(horizon) || horizon <= 0) return gaps;
  double cursor = 0;
  for (const Window& w : windows) {
    if (cursor < w.start) gaps.push_back({cursor, w.start});
    // The cursor holds the furthest end so far. Windows 2-3 and 5-6 with a horizon of 8 leave the
    // gaps 0-2, 3-5 and 6-8.
    cursor = std::max(cursor, w.end);
  }
  if (horizon > cursor) gaps.push_back({cursor, horizon});
  return gaps;
}

std::optional<Window> selectDonor(std::vector<Window> gaps, bool prefer_latest, double length) {
  if (prefer_latest) {
    std::sort(gaps.begin(), gaps.end(), [](const Window& a, const Window& b) { return a.end > b.end; });
  } else {
    std::sort(gaps.begin(), gaps.end(), [](const Window& a, const Window& b) { return a.start < b.start; });
  }
  for (Window g : gaps) {
    if (g.end - g.start < kShortest) continue;
    // A long gap is cut at the side next to the word: for a length of 0.6, the gap 3-5 before it
    // becomes 4.4-5, and the same gap after it 3-3.6.
    if (g.end - g.start > length) {
      if (prefer_latest) {
        g.start = g.end - length;
      } else {
        g.end = g.start + length;
      }
    }
    return g;
  }
  return std::nullopt;
}

std::optional<Window> FindRepeatDonor(const std::vector<Window>& exclusions, double ws, double we,
                                      double limit) {
  double d = we - ws;
  if (d < kShortest) return std::nullopt;
  // cleanGaps needs its windows in order, which mergeWindows provides; it also closes gaps of up
  // to 0.01 s.
  std::vector<Window> gaps = cleanGaps(mergeWindows(exclusions), std::max(limit, we + d));
  std::vector<Window> before, after;
  for (const Window& g : gaps) {
    // A gap that reaches into the word's window lands in neither list, so the donor cannot overlap
    // the word even if `exclusions` lacks it.
    if (g.end <= ws) before.push_back(g);
    if (g.start >= we) after.push_back(g);
  }
  // Any usable gap before the word wins, however close the one after it is.
  if (auto donor = selectDonor(std::move(before), true, d)) return donor;
  return selectDonor(std::move(after), false, d);
}

std::optional<RepeatChoice> ChooseRepeatDonor(const std::vector<Window>& exclusions, double ws, double we,
                                              double limit, const RepeatPlan& plan) {
  if (auto aligned = alignedDonor(exclusions, ws, we, limit, plan)) return aligned;
  if (auto gap = FindRepeatDonor(exclusions, ws, we, limit)) return RepeatChoice{0, gap->start, gap->end};
  return std::nullopt;
}

std::string RepeatClipFilter(const RepeatChoice& choice, double duration) {
  std::string fades = GainAndFadeFilter("", false, 0, duration);
  if (choice.aligned()) {
    // atrim keeps the original timestamps, so they are reset before the second atrim measures the
    // duration. apad adds endless silence in case the span is too short, and that second atrim
    // ends it.
    return fmt::format("atrim={:.3f}:{:.3f},asetpts=PTS-STARTPTS,apad,atrim=duration={:.3f},{}", choice.start,
                       choice.end, duration, fades);
  }
  // A gap donor may be shorter than the word, so it is looped without end and then cut to
  // `duration`; the large size lets the loop hold the whole clip.
  return fmt::format(
      "atrim={:.3f}:{:.3f},asetpts=PTS-STARTPTS,aloop=loop=-1:size=2147483647,atrim=duration={:.3f},{}",
      choice.start, choice.end, duration, fades);
}

}  // namespace quelvox
