#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelvox {

// The effects that can cover a flagged word. This table is the only place that lists them.
enum class Effect { kMute, kBeep, kWhiteNoise, kScratch, kReverse, kRepeat, kLowpass, kInstrumental };

// How the render covers a word once its window is silenced.
enum class Cover {
  kSilence,       // nothing: the window stays silent
  kGenerated,     // a generated sound (tone or noise) over the window
  kScratchSound,  // the installed scratch sound, cut to the window
  kSourceCut,     // the window's own audio, reshaped (filtered or reversed)
  kDonor,         // a passage of the same song, whole bars away
  kInstrumental,  // the song's instrumental for the window
};

struct EffectInfo {
  Effect effect;
  std::string_view name;  // as typed, configured and written in words files and events
  double padding;         // seconds the covered window extends before and after the word
  Cover cover;
};

// Every effect, in the order the help and the messages list them.
std::span<const EffectInfo> Effects();

// The row of `effect`.
const EffectInfo& InfoOf(Effect effect);
inline std::string_view EffectName(Effect effect) { return InfoOf(effect).name; }

// The effect named exactly `name`, or nothing.
std::optional<Effect> FindEffect(std::string_view name);

// The effect named `name`; fails with
// "unknown effect "<name>"; valid effects: mute, beep, white_noise, scratch, reverse, repeat, lowpass,
// instrumental".
Result<Effect> ParseEffect(std::string_view name);

// The names joined by ", ".
std::string EffectNames();

// The effect a word's action asks for: the named effect, and "mute" for any other text (a words
// file may carry actions this version does not know; they are silenced).
Effect EffectOfAction(std::string_view action);

// The padding that the user chose for every effect, in seconds on each side.
struct Padding {
  double before = 0;
  double after = 0;
};

// Parses "BEFORE[,AFTER]" in whole milliseconds (one value for both sides), each 0 to 2000. Fails
// with "invalid padding <quoted>: expected milliseconds BEFORE[,AFTER], each from 0 to 2000".
Result<Padding> ParsePadding(std::string_view text);

}  // namespace quelvox
