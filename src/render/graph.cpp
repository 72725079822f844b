#include "render/graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <optional>

#include "base/logger.h"
#include "effects/filters.h"

namespace quelvox {

namespace {

// Every lane of the constant-cost graph, and the overlays it plays, runs at this rate: the
// generated sources do, and the source and scratch cuts do for the usual 44.1 kHz songs.
constexpr int kLaneRate = 44100;

// Overlays in one lane keep at least this many samples apart, so a rounding of ffmpeg's that this
// builder does not foresee cannot make two of them overlap.
constexpr int64_t kLaneMarginSamples = 2;

// One overlay of the graph: the sound that covers one word, before it is delayed to its place.
struct overlay {
  Cover cover = Cover::kSilence;
  Effect effect = Effect::kMute;
  size_t word = 0;       // K, the word's index
  int64_t delay_ms = 0;  // where it starts, as adelay is given it
  double length = 0;     // the word window's duration
  double gain = 0;       // the word's level-matched gain, 0 for the fixed level
  // Generated sounds: the source ("sine=f=800:d=0.700") and the prefix of its raw label ("b", "n").
  std::string source;
  std::string raw_prefix;
  // Cut sounds: the stretch taken from their input, as the trim prints it.
  std::string trim;
  double cut_start = 0;
  double cut_end = 0;
  // The chain after the source or the trim: gains, fades, shaping.
  std::string rest;
  // For the lanes: the source without its duration (head, then the duration, then tail), the
  // fades alone, and the level the specified graph applies ("" for none, else volume's value).
  std::string source_head, source_tail, fades, level;
  std::string scratch_label;  // the specified graph's scratch input for this word
  bool loop = false;          // a donor from a clean gap, looped to the window's length
};

std::string ms3(double seconds) { return fmt::format("{:.3f}", seconds); }

// Whole milliseconds of a time printed with three decimals.
int64_t millis(double seconds) { return std::llround(std::stod(ms3(seconds)) * 1000); }

// The first sample that "adelay=<ms>" lets through at `rate`: ffmpeg works the delay out in single
// precision and truncates it.
int64_t adelaySamples(int64_t ms, int rate) {
  float delay = static_cast<float>(ms);
  float samples = delay * static_cast<float>(rate) / 1000.0f;
  return static_cast<int64_t>(samples);
}

// The number of samples of a duration printed with three decimals, as ffmpeg rounds it.
int64_t lengthSamples(double seconds, int rate) { return (millis(seconds) * rate + 500) / 1000; }

// Where an overlay of a window starting at `ws` starts, as adelay is given it.
int64_t delayMs(double ws) { return static_cast<int64_t>(ws * 1000); }

// The overlay of the word window [ws, we], or nothing for effects that only silence here.
std::optional<overlay> overlayFor(Effect effect, size_t k, double ws, double we, double gain) {
  overlay o;
  o.cover = InfoOf(effect).cover;
  o.effect = effect;
  o.word = k;
  o.length = we - ws;
  o.delay_ms = delayMs(ws);
  o.gain = gain;
  double d = o.length;
  switch (effect) {
    case Effect::kBeep:
      o.source = fmt::format("sine=f=800:d={:.3f}", d);
      o.raw_prefix = "b";
      o.rest = GainAndFadeFilter("0.9", true, gain, d);
      o.source_head = "sine=f=800:d=";
      // The tone comes as 16-bit samples; its level goes first, as in the specified chain, so the
      // fades work on floating point samples as there.
      o.fades = fmt::format("volume={},", gain > 0 ? fmt::format("{:.4f}", gain) : "0.9") +
                GainAndFadeFilter("", false, 0, d);
      return o;
    case Effect::kWhiteNoise:
      o.source = fmt::format("anoisesrc=d={:.3f}:c=white:r=44100:a={}", d, 0.3);
      o.raw_prefix = "n";
      o.rest = GainAndFadeFilter("", true, gain, d);
      o.source_head = "anoisesrc=d=";
      o.source_tail = fmt::format(":c=white:r=44100:a={}", 0.3);
      o.fades = GainAndFadeFilter("", false, 0, d);
      o.level = gain > 0 ? fmt::format("{:.4f}", gain) : "";
      return o;
    case Effect::kScratch:
      o.trim = fmt::format("atrim=0:{:.3f}", d);
      o.cut_end = d;
      o.rest = "asetpts=PTS-STARTPTS," + GainAndFadeFilter("", false, gain, d);
      o.fades = "asetpts=PTS-STARTPTS," + GainAndFadeFilter("", false, 0, d);
      o.level = gain > 0 ? fmt::format("{:.4f}", gain) : "";
      return o;
    case Effect::kLowpass:
    case Effect::kReverse: {
      bool reverse = effect == Effect::kReverse;
      double f = std::min(reverse ? 0.015 : 0.01, 0.5 * d);
      double s = std::max(0.0, d - f);
      std::string shape = reverse ? "acrusher=bits=6:mix=1,highpass=f=250,lowpass=f=4500,areverse"
                                  : fmt::format("lowpass=f={}:p=2,lowpass=f={}:p=2", 200, 200);
      o.trim = fmt::format("atrim={:.3f}:{:.3f}", ws, we);
      o.cut_start = ws;
      o.cut_end = we;
      o.rest = fmt::format(
          "asetpts=PTS-STARTPTS,{},afade=t=in:d={:.3f},afade=t=out:st={:.3f}:d={:.3f},apad,"
          "atrim=duration={:.3f}",
          shape, f, s, f, d);
      return o;
    }
    case Effect::kMute:
    case Effect::kRepeat:
    case Effect::kInstrumental:
      return std::nullopt;
  }
  return std::nullopt;
}

// The overlay that plays a repeat donor: RepeatClipFilter cut from the silenced stream.
overlay donorOverlay(size_t k, double ws, double we, const RepeatChoice& donor) {
  overlay o;
  o.cover = Cover::kDonor;
  o.effect = Effect::kRepeat;
  o.loop = !donor.aligned();
  o.word = k;
  o.length = we - ws;
  o.delay_ms = delayMs(ws);
  std::string clip = RepeatClipFilter(donor, o.length);
  size_t comma = clip.find(',');  // the clip starts with its trim, "atrim=<start>:<end>,"
  o.trim = clip.substr(0, comma);
  o.rest = clip.substr(comma + 1);
  o.cut_start = donor.start;
  o.cut_end = donor.end;
  return o;
}

// What both graphs are made of: the silencing and the overlays, in word order.
struct graphParts {
  std::vector<Window> protected_windows;
  std::vector<overlay> overlays;
  size_t scratch_count = 0;
  bool has_reverse = false;
  int64_t later_donor_ms = -1;  // without donors: the earliest delay of a repeat word's donor
};

// With `donors` false, no repeat donor is chosen (nor logged): see LaneInputs::donors_later.
graphParts planGraph(const std::vector<Word>& words, const std::vector<double>& gains, const RepeatPlan& plan,
                     const std::vector<Window>& extra, bool donors = true) {
  graphParts parts;
  std::vector<std::optional<Window>> windows;
  double horizon = 0;
  for (const Word& w : words) {
    windows.push_back(WindowForWord(w));
    if (!windows.back()) continue;
    parts.scratch_count += w.effect() == Effect::kScratch;
    parts.has_reverse = parts.has_reverse || w.effect() == Effect::kReverse;
    horizon = std::max(horizon, windows.back()->end);
  }
  for (const Window& w : extra) horizon = std::max(horizon, w.end);

  parts.protected_windows = ProtectedWindows(words);
  std::vector<Window> exclusions = parts.protected_windows;
  exclusions.insert(exclusions.end(), extra.begin(), extra.end());
  size_t scratch_index = 0;
  for (size_t k = 0; k < words.size(); ++k) {
    if (!windows[k]) continue;
    Effect effect = words[k].effect();
    double ws = windows[k]->start, we = windows[k]->end;
    if (effect == Effect::kRepeat && !donors) {
      int64_t delay = delayMs(ws);
      parts.later_donor_ms = parts.later_donor_ms < 0 ? delay : std::min(parts.later_donor_ms, delay);
      continue;
    }
    if (effect == Effect::kRepeat) {
      // Later repeat words may take donors up to this far out, whether or not this one finds one.
      horizon = std::max(horizon, we + (we - ws));
      std::optional<RepeatChoice> donor = ChooseRepeatDonor(exclusions, ws, we, horizon, plan);
      if (!donor) continue;  // silenced only
      LogLine(fmt::format("[effects] {} (word {:.3f}-{:.3f})", donor->Describe(), ws, we));
      parts.overlays.push_back(donorOverlay(k, ws, we, *donor));
      continue;
    }
    double gain = k < gains.size() ? gains[k] : 0;
    std::optional<overlay> o = overlayFor(effect, k, ws, we, gain);
    if (!o) continue;
    if (effect == Effect::kScratch) {
      o->scratch_label = parts.scratch_count > 1 ? fmt::format("[s{}]", scratch_index) : "[1:a]";
      ++scratch_index;
    }
    parts.overlays.push_back(std::move(*o));
  }
  return parts;
}

// MuteVolumeExpression's silence as a balanced tree of comparisons: the windows as printed there
// (to the microsecond), joined where they overlap or touch, searched by their starts, so that each
// frame costs a few comparisons instead of one per window. The same frames are silenced.
std::string searchedMuteExpression(const std::vector<Window>& windows) {
  auto printed = [](double t) { return std::stod(fmt::format("{:.6f}", t)); };
  std::vector<Window> joined;
  for (const Window& w : windows) {
    if (!std::isfinite(w.start) || !std::isfinite(w.end) || w.start >= w.end) continue;
    joined.push_back({printed(w.start), printed(w.end)});
  }
  joined = unionOfWindows(std::move(joined));
  if (joined.empty()) return "1";
  // A time before the middle window's start lies in none of the windows from there on, and one
  // at or after it in none before it: they are disjoint and sorted.
  auto search = [&](auto& self, size_t from, size_t to) -> std::string {
    if (to - from == 1) return fmt::format("between(t,{:.6f},{:.6f})", joined[from].start, joined[from].end);
    size_t mid = (from + to) / 2;
    return fmt::format("if(lt(t,{:.6f}),{},{})", joined[mid].start, self(self, from, mid),
                       self(self, mid, to));
  };
  return "if(" + search(search, 0, joined.size()) + ",0,1)";
}

// The main stream, "[muted]": the source with every protected window silenced. The constant-cost
// graph looks each frame up in a search tree (`searched`) instead of summing a term per window.
std::vector<std::string> silencing(const graphParts& parts, bool searched = false) {
  std::vector<std::string> chains{"[0:a]asetpts=PTS-STARTPTS[main]"};
  if (parts.protected_windows.empty()) {
    chains.push_back("[main]anull[muted]");
  } else {
    std::string expression = searched ? searchedMuteExpression(parts.protected_windows)
                                      : MuteVolumeExpression(parts.protected_windows);
    chains.push_back(fmt::format("[main]volume='{}':eval=frame[muted]", expression));
  }
  return chains;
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

std::string joined(const std::vector<std::string>& chains) {
  std::string graph;
  for (size_t i = 0; i < chains.size(); ++i) {
    if (i > 0) graph += ';';
    graph += chains[i];
  }
  return graph;
}

std::string delayed(int64_t delay_ms) { return fmt::format(",adelay={}|{}", delay_ms, delay_ms); }

// The graph as specified: one source or cut, delayed from time 0, and one mix input per overlay.
std::string specifiedGraph(const graphParts& parts, bool normalize) {
  std::vector<std::string> chains = silencing(parts);
  if (parts.scratch_count > 1) {
    std::string labels;
    for (size_t i = 0; i < parts.scratch_count; ++i) labels += fmt::format("[s{}]", i);
    chains.push_back(fmt::format("[1:a]asplit={}{}", parts.scratch_count, labels));
  }
  std::string main = "[muted]";
  std::vector<std::string> labels;
  for (size_t n = 0; n < parts.overlays.size(); ++n) {
    const overlay& o = parts.overlays[n];
    std::string out = delayed(o.delay_ms) + fmt::format("[e{}]", n);
    switch (o.cover) {
      case Cover::kGenerated:
        chains.push_back(fmt::format("{}[{}{}]", o.source, o.raw_prefix, n));
        chains.push_back(fmt::format("[{}{}]{}", o.raw_prefix, n, o.rest) + out);
        break;
      case Cover::kScratchSound:
        chains.push_back(fmt::format("{}{},{}", o.scratch_label, o.trim, o.rest) + out);
        break;
      case Cover::kDonor:
        // The donor is cut from the already silenced stream, so no flagged word leaks into it.
        chains.push_back(fmt::format("{}asplit=2[mutedAfterRepeat{}][repeatSource{}]", main, o.word, o.word));
        main = fmt::format("[mutedAfterRepeat{}]", o.word);
        chains.push_back(fmt::format("[repeatSource{}]{},{}", o.word, o.trim, o.rest) + out);
        break;
      default:
        chains.push_back(fmt::format("[0:a]{},{}", o.trim, o.rest) + out);
        break;
    }
    labels.push_back(fmt::format("[e{}]", n));
  }
  appendFinalMix(chains, main, labels, normalize, parts.has_reverse);
  return joined(chains);
}

// A stream that plays overlays one after another, each at its place, silent in between.
struct lane {
  std::vector<size_t> overlays;  // indexes into graphParts::overlays, by start
  int64_t end = 0;               // the sample after the last overlay
  double cut_end = -1;           // the end of the last cut, for cut sounds
};

int64_t startSample(const overlay& o) { return adelaySamples(o.delay_ms, kLaneRate); }

// Sets where `p` (a placedSound or placedCut) plays `o` and its fades, as afade works them out from
// the printed durations: in over `fade` seconds (at most half the window), out over as long at the
// window's end.
template <class Placed>
void place(const overlay& o, double fade, Placed& p) {
  double f = std::min(fade, 0.5 * o.length);
  p.start = startSample(o);
  p.length = lengthSamples(o.length, kLaneRate);
  p.fade_in = lengthSamples(f, kLaneRate);
  p.fade_out_start = lengthSamples(std::max(0.0, o.length - f), kLaneRate);
  p.fade_out = p.fade_in;
}

// The cut sound (reverse, lowpass or repeat donor) `o` for the program to make.
placedCut cutOf(const overlay& o) {
  placedCut c;
  c.effect = o.effect;
  c.from = lengthSamples(o.cut_start, kLaneRate);
  c.to = lengthSamples(o.cut_end, kLaneRate);
  c.loop = o.loop;
  place(o, o.effect == Effect::kReverse ? 0.015 : 0.01, c);
  return c;
}

// Overlays of one kind, sorted by start, spread over as few lanes as keep every lane free of
// overlaps. Cut sounds also need their cuts in order and apart, as one asegment cuts them all.
std::vector<lane> fitLanes(const std::vector<overlay>& overlays, const std::vector<size_t>& members,
                           bool cut) {
  std::vector<size_t> order = members;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return startSample(overlays[a]) < startSample(overlays[b]); });
  std::vector<lane> lanes;
  for (size_t i : order) {
    const overlay& o = overlays[i];
    int64_t start = startSample(o);
    auto fits = [&](const lane& l) {
      if (start < l.end + kLaneMarginSamples) return false;
      return !cut || millis(o.cut_start) > millis(l.cut_end);
    };
    auto it = std::find_if(lanes.begin(), lanes.end(), fits);
    if (it == lanes.end()) it = lanes.insert(lanes.end(), lane{});
    it->overlays.push_back(i);
    it->end = start + lengthSamples(o.length, kLaneRate);
    it->cut_end = o.cut_end;
  }
  return lanes;
}

// The chain that splits `input` (a label and any filters before the split) at `points` with
// asegment's `unit` ("timestamps" or "samples"), where the stretches from point 2j to 2j + 1 are
// the cuts of a lane's overlays, and the first cut starts at the stream's start when `at_zero`
// (its start is then left out of `points`). Fills `cut_labels` with the cuts' labels; what lies
// between them goes to null sinks, appended to `sinks`.
std::string splitChain(const std::string& input, const std::string& name, const std::string& unit,
                       const std::vector<std::string>& points, bool at_zero,
                       std::vector<std::string>& cut_labels, std::vector<std::string>& sinks) {
  std::string outs;
  size_t gaps = 0;
  auto gap = [&] {
    std::string l = fmt::format("[{}Gap{}]", name, gaps++);
    sinks.push_back(l + "anullsink");
    outs += l;
  };
  if (!at_zero) gap();
  size_t cuts = (points.size() + (at_zero ? 1 : 0)) / 2;
  for (size_t j = 0; j < cuts; ++j) {
    cut_labels.push_back(fmt::format("[{}Cut{}]", name, j));
    outs += cut_labels.back();
    gap();
  }
  std::string list;
  for (size_t i = 0; i < points.size(); ++i) list += (i > 0 ? "|" : "") + points[i];
  return fmt::format("{}asegment={}={}{}", input, unit, list, outs);
}

// The split points of a lane of overlays cut from a stream at their printed times.
std::vector<std::string> timePoints(const std::vector<overlay>& all, const lane& l, bool& at_zero) {
  std::vector<std::string> points;
  at_zero = millis(all[l.overlays.front()].cut_start) == 0;
  for (size_t i : l.overlays) {
    if (!(at_zero && i == l.overlays.front())) points.push_back(ms3(all[i].cut_start));
    points.push_back(ms3(all[i].cut_end));
  }
  return points;
}

// The graph whose cost does not grow with the number of overlays: the overlays of one kind are
// laid end to end in a few lanes (each overlay, then exact silence up to the next one, joined by
// one concat), so the mix has one input per lane instead of one per word, and every source and
// cut only works while its overlay plays instead of from the song's start. Overlays that overlap
// go to separate lanes. The audio is the specified graph's.
class laneBuilder {
 public:
  laneBuilder(const graphParts& parts, LaneInputs* inputs)
      : parts_(parts),
        all_(parts.overlays),
        inputs_(inputs != nullptr && inputs->first >= 0 ? inputs : nullptr) {
    if (inputs_ != nullptr) next_input_ = inputs_->first;
  }

  std::string build() {
    std::vector<size_t> mono, stereo, scratch, source_cuts, donors;
    for (size_t i = 0; i < all_.size(); ++i) {
      switch (all_[i].cover) {
        case Cover::kGenerated:
          // A level-matched tone or noise is made stereo; at its fixed level it stays mono, and
          // a lane keeps one channel layout.
          (all_[i].rest.starts_with("pan=") ? stereo : mono).push_back(i);
          break;
        case Cover::kScratchSound:
          scratch.push_back(i);
          break;
        case Cover::kDonor:
          donors.push_back(i);
          break;
        default:
          source_cuts.push_back(i);
          break;
      }
    }
    chains_ = silencing(parts_, true);
    std::string main = "[muted]";
    if (inputs_ != nullptr) {
      synthesized({&mono, &stereo, &scratch}, {&source_cuts, &donors});
    } else {
      for (const auto* group : {&mono, &stereo}) {
        for (const lane& l : fitLanes(all_, *group, false)) emitLane(l, {});
      }
      scratchLanes(fitLanes(all_, scratch, false));
      for (const lane& l : fitLanes(all_, source_cuts, true)) cutLane(l, "[0:a]");
      std::vector<lane> donor_lanes = fitLanes(all_, donors, true);
      if (!donor_lanes.empty()) {
        // Donors are cut from the already silenced stream, so no flagged word leaks into them.
        main = "[mutedAfterRepeat]";
        std::string outs = main;
        for (size_t i = 0; i < donor_lanes.size(); ++i) outs += fmt::format("[repeatSource{}]", i);
        chains_.push_back(fmt::format("[muted]asplit={}{}", donor_lanes.size() + 1, outs));
        for (size_t i = 0; i < donor_lanes.size(); ++i)
          cutLane(donor_lanes[i], fmt::format("[repeatSource{}]", i));
      }
    }
    chains_.insert(chains_.end(), sinks_.begin(), sinks_.end());
    // Reversed sounds in the graph come late, so the specified mix runs to the longest input and is
    // then cut to the source's length; a synthesised input holds them already, and the mix can end
    // with the source.
    appendFinalMix(chains_, main, lane_labels_, true, parts_.has_reverse && inputs_ == nullptr);
    return joined(chains_);
  }

 private:
  // Plays the lane's overlays: each one's chain (from its source, or from `cuts[j]`), the first
  // delayed like the specified graph's, each followed by exact silence up to the next one's start.
  // Every source and filter is a cost for every frame ffmpeg moves (its scheduler looks at each
  // filter of the graph to pick the next one to run), so an overlay gets as few as possible: a
  // generated sound lasts up to the next overlay and its fade-out silences the rest, and the
  // levels of generated and scratch sounds are set once for the lane, per frame (no frame holds
  // two overlays).
  void emitLane(const lane& l, const std::vector<std::string>& cuts) {
    size_t id = lane_labels_.size();
    std::string lane_label = fmt::format("[lane{}]", id);
    std::string inputs;
    size_t m = l.overlays.size();
    std::vector<int64_t> starts;  // each segment's first sample in the lane
    std::vector<std::string> levels;
    bool lane_level = false;
    for (size_t j = 0; j < m; ++j) {
      const overlay& o = all_[l.overlays[j]];
      bool generated = o.cover == Cover::kGenerated;
      lane_level = generated || o.cover == Cover::kScratchSound;
      int64_t from = j == 0 ? 0 : startSample(o);
      int64_t to = j + 1 < m ? startSample(all_[l.overlays[j + 1]]) : -1;
      starts.push_back(from);
      levels.push_back(o.level.empty() ? "1" : o.level);
      std::string chain;
      if (generated) {
        std::string length = to < 0 ? ms3(o.length) : samplesAsTime(to - (j == 0 ? startSample(o) : from));
        chain = o.source_head + length + o.source_tail + "," + o.fades;
      } else {
        chain = cuts[j] + (lane_level ? o.fades : o.rest);
      }
      if (j == 0) chain += delayed(o.delay_ms);
      if (!generated && to >= 0) chain += ",apad=whole_dur=" + samplesAsTime(to - from);
      std::string seg = fmt::format("[lane{}seg{}]", id, j);
      chains_.push_back(chain + seg);
      inputs += seg;
    }
    std::string tail;
    if (lane_level) {
      if (all_[l.overlays.front()].rest.starts_with("pan=")) tail += ",pan=stereo|c0=c0|c1=c0";
      std::string volume = levelExpression(starts, levels, 0, m);
      if (volume != "1") tail += fmt::format(",volume='{}':eval=frame", volume);
    }
    if (m > 1 || !tail.empty()) {
      chains_.push_back(fmt::format("{}concat=n={}:v=0:a=1{}{}", inputs, m, tail, lane_label));
    } else {
      chains_.back().replace(chains_.back().rfind('['), std::string::npos, lane_label);
    }
    lane_labels_.push_back(lane_label);
  }

  // A duration of `samples` at the lane rate, to the microsecond, which ffmpeg rounds back to
  // exactly that many samples.
  static std::string samplesAsTime(int64_t samples) {
    return fmt::format("{:.6f}", static_cast<double>(samples) / kLaneRate);
  }

  // The level of the segment holding the frame at lane time t, for segments [from, to): a
  // balanced tree of comparisons with the segments' starts (half a sample early, so a frame that
  // starts a segment is never taken for the one before). A single level when all are equal.
  static std::string levelExpression(const std::vector<int64_t>& starts,
                                     const std::vector<std::string>& levels, size_t from, size_t to) {
    if (std::all_of(levels.begin() + from, levels.begin() + to,
                    [&](const std::string& v) { return v == levels[from]; }))
      return levels[from];
    size_t mid = (from + to) / 2;
    return fmt::format("if(lt(t,{:.9f}),{},{})", (static_cast<double>(starts[mid]) - 0.5) / kLaneRate,
                       levelExpression(starts, levels, from, mid), levelExpression(starts, levels, mid, to));
  }

  // A lane of overlays cut from `input` at their printed times.
  void cutLane(const lane& l, const std::string& input) {
    bool at_zero = false;
    std::vector<std::string> points = timePoints(all_, l, at_zero), cuts;
    std::string name = fmt::format("lane{}", lane_labels_.size());
    chains_.push_back(splitChain(input, name, "timestamps", points, at_zero, cuts, sinks_));
    emitLane(l, cuts);
  }

  // Every scratch overlay plays the scratch sound from its start. Per lane, the sound's beginning
  // is looped once per overlay and each period is cut to its overlay's length, so the input is
  // read once whatever the count. aloop repeats a whole number of samples, so the sound is first
  // brought to the lane rate (a scratch sound at another rate is resampled before its gains and
  // fades instead of after them). The looped input's time stamps jump at each loop (by the MP3's
  // start padding); counting samples instead keeps a word longer than the sound covered to its end.
  void scratchLanes(const std::vector<lane>& lanes) {
    if (lanes.empty()) return;
    std::vector<std::string> inputs{"[1:a]"};
    if (lanes.size() > 1) {
      inputs.clear();
      std::string outs;
      for (size_t i = 0; i < lanes.size(); ++i) {
        inputs.push_back(fmt::format("[scratchCopy{}]", i));
        outs += inputs.back();
      }
      chains_.push_back(fmt::format("[1:a]asplit={}{}", lanes.size(), outs));
    }
    for (size_t s = 0; s < lanes.size(); ++s) {
      const lane& l = lanes[s];
      double longest = 0;
      for (size_t i : l.overlays) longest = std::max(longest, all_[i].length);
      // One sample more than the longest cut, so no stretch between two cuts is empty.
      int64_t period = lengthSamples(longest, kLaneRate) + 1;
      std::vector<std::string> points, cuts;
      for (size_t j = 0; j < l.overlays.size(); ++j) {
        int64_t at = static_cast<int64_t>(j) * period;
        if (j > 0) points.push_back(fmt::format("{}", at));
        points.push_back(fmt::format("{}", at + lengthSamples(all_[l.overlays[j]].length, kLaneRate)));
      }
      std::string input = fmt::format(
          "{}aresample={},asetpts=N,atrim=end_sample={},asetpts=PTS-STARTPTS,aloop=loop={}:size={},asetpts="
          "N,",
          inputs[s], kLaneRate, period, l.overlays.size(), period);
      chains_.push_back(splitChain(input, fmt::format("lane{}", lane_labels_.size()), "samples", points, true,
                                   cuts, sinks_));
      emitLane(l, cuts);
    }
  }

  // Lists the overlays of `groups` for the program to synthesise into the raw input, and those of
  // `cut_groups` for it to cut from the song, which then are their one mix input. The levels are
  // those the specified graph mixes them at: a mono tone or noise at its fixed level is spread to
  // both sides at 1/sqrt(2) each by the mix.
  void synthesized(std::initializer_list<const std::vector<size_t>*> groups,
                   std::initializer_list<const std::vector<size_t>*> cut_groups) {
    for (const std::vector<size_t>* group : groups) {
      for (size_t i : *group) {
        const overlay& o = all_[i];
        Effect effect = o.cover == Cover::kScratchSound ? Effect::kScratch
                        : o.raw_prefix == "b"           ? Effect::kBeep
                                                        : Effect::kWhiteNoise;
        double fixed = effect == Effect::kBeep         ? 0.9 * M_SQRT1_2
                       : effect == Effect::kWhiteNoise ? M_SQRT1_2
                                                       : 1;
        placedSound p;
        p.effect = effect;
        p.level = o.gain > 0 ? PrintedGain(o.gain) : fixed;
        p.word = o.word;
        place(o, 0.01, p);
        inputs_->sounds.push_back(p);
      }
    }
    std::stable_sort(inputs_->sounds.begin(), inputs_->sounds.end(),
                     [](const placedSound& a, const placedSound& b) { return a.start < b.start; });
    for (const std::vector<size_t>* group : cut_groups) {
      for (size_t i : *group) inputs_->cuts.push_back(cutOf(all_[i]));
    }
    SortCutsByFrom(inputs_->cuts);
    if (parts_.later_donor_ms >= 0) {
      inputs_->donors_from = adelaySamples(parts_.later_donor_ms, kLaneRate);
    } else if (inputs_->sounds.empty() && inputs_->cuts.empty()) {
      return;
    }
    // The main stream's silencing, for the donors to be cut from a song silenced the same way.
    std::string_view silenced(chains_[1]);
    silenced.remove_prefix(std::string_view("[main]").size());
    silenced.remove_suffix(std::string_view("[muted]").size());
    inputs_->silence = std::string(silenced);
    inputs_->synth_input = next_input_++;
    lane_labels_.push_back(fmt::format("[{}:a]", inputs_->synth_input));
  }

  const graphParts& parts_;
  const std::vector<overlay>& all_;
  LaneInputs* inputs_;
  int next_input_ = -1;
  std::vector<std::string> chains_, sinks_, lane_labels_;
};

}  // namespace

double PrintedGain(double gain) { return std::stod(fmt::format("{:.4f}", gain)); }

std::string buildFilterStringWithRepeat(const std::vector<Word>& words, const std::vector<double>& gains,
                                        const RepeatPlan& plan, bool normalize,
                                        const std::vector<Window>& extra, GraphShape shape,
                                        LaneInputs* inputs) {
  bool donors_later = inputs != nullptr && inputs->first >= 0 && inputs->donors_later &&
                      shape == GraphShape::kConstantCost && normalize;
  if (inputs != nullptr) {
    *inputs = LaneInputs{inputs->first};
    inputs->donors_later = donors_later;
  }
  graphParts parts = planGraph(words, gains, plan, extra, !donors_later);
  bool constant_cost = shape == GraphShape::kConstantCost ||
                       (shape == GraphShape::kAuto && parts.overlays.size() > kConstantCostOverlays);
  // The lanes need amix's normalize option and asegment, which came with the same ffmpeg releases.
  if (constant_cost && normalize && (!parts.overlays.empty() || parts.later_donor_ms >= 0))
    return laneBuilder(parts, inputs).build();
  return specifiedGraph(parts, normalize);
}

void SortCutsByFrom(std::vector<placedCut>& cuts) {
  std::stable_sort(cuts.begin(), cuts.end(),
                   [](const placedCut& a, const placedCut& b) { return a.from < b.from; });
}

std::vector<placedCut> DonorCuts(const std::vector<Word>& words, const RepeatPlan& plan,
                                 const std::vector<Window>& extra) {
  std::vector<placedCut> cuts;
  for (const overlay& o : planGraph(words, {}, plan, extra).overlays) {
    if (o.cover == Cover::kDonor) cuts.push_back(cutOf(o));
  }
  SortCutsByFrom(cuts);
  return cuts;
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
