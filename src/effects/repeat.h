#pragma once

#include <optional>
#include <string>
#include <vector>

#include "effects/tempo.h"
#include "effects/window.h"
#include "words/word.h"

namespace quelvox {

// The tempo the repeat effect aligns its donors with, and the source's length.
struct RepeatPlan {
  double beat_period = 0;    // seconds per beat; 0 when no tempo is known
  double duration = 0;       // source length in seconds; 0 when unknown
  std::string tempo_source;  // "id3-tbpm", "estimated" or ""
  double bpm = 0;
  double confidence = 0;  // 0..1; 0 for a tag tempo

  // "repeat tempo: ID3 TBPM 120.00 BPM", "repeat tempo: estimated 96.10 BPM (confidence 0.45)" or
  // "repeat tempo: none (nearest clean gap)".
  std::string Describe() const;
};

// The passage of the song that covers one repeat word.
struct RepeatChoice {
  int bars = 0;  // < 0: bars before the word; > 0: bars after it; 0: the nearest clean gap
  double start = 0;
  double end = 0;

  bool aligned() const { return bars != 0; }
  // "repeat donor: 1 bar(s) back [8.000-8.600]", "... 2 bar(s) forward [...]" or
  // "repeat donor: fallback nearest clean gap [...]".
  std::string Describe() const;
  bool operator==(const RepeatChoice&) const = default;
};

// Whether some word with a usable window uses "repeat".
bool HasRepeat(const std::vector<Word>& words);

// The plan from the tag tempo when it lies in 50..220 BPM, else from `estimate`, else without a
// tempo. `duration` is kept in every case.
RepeatPlan NewRepeatPlan(const std::optional<TempoEstimate>& estimate, double tag_bpm, double duration);

// The donor for the repeat window [ws, we]: whole bars away when the plan has a tempo
// (alignedDonor), else or failing that the nearest clean gap (FindRepeatDonor). `exclusions` are
// the spans no donor may touch (every word's window and the instrumental windows); `limit` bounds
// the song when the plan has no duration. Nothing when no donor fits.
std::optional<RepeatChoice> ChooseRepeatDonor(const std::vector<Window>& exclusions, double ws, double we,
                                              double limit, const RepeatPlan& plan);

// The first of 1..4 bars back, then 1..4 bars forward, whose span (bounds rounded outward to
// whole milliseconds) lies within [0, duration or limit] and touches no exclusion.
std::optional<RepeatChoice> alignedDonor(const std::vector<Window>& exclusions, double ws, double we,
                                         double limit, const RepeatPlan& plan);

// The end of the latest clean gap before the window, else the start of the earliest one after
// it, as long as the window (a shorter gap is taken whole, to be looped).
std::optional<Window> FindRepeatDonor(const std::vector<Window>& exclusions, double ws, double we,
                                      double limit);

// The spans between sorted, merged `windows` from 0 to `horizon`.
std::vector<Window> cleanGaps(const std::vector<Window>& windows, double horizon);

// The first gap of at least 0.01 s (latest end first, or earliest start first), cut to `length`
// at the side nearer the word.
std::optional<Window> selectDonor(std::vector<Window> gaps, bool prefer_latest, double length);

// The chain that turns a copy of the silenced source into the donor clip of `duration` seconds,
// with edge fades: padded for an aligned donor, looped for a gap donor.
std::string RepeatClipFilter(const RepeatChoice& choice, double duration);

}  // namespace quelvox
