#pragma once

#include <span>
#include <string>
#include <vector>

#include "words/effect.h"

namespace quelvox {

// The edge fade of most effects' sounds, in seconds (at most half the window).
inline constexpr double kEdgeFade = 0.01;

// One step of the filters that shape a word's cut of the song (reverse, lowpass).
struct ShapeStep {
  enum Kind {
    kCrush,     // ffmpeg's acrusher at `value` bits, anti-aliased, "mix=1"
    kHighpass,  // a two-pole high-pass at `value` Hz
    kLowpass,   // a two-pole low-pass at `value` Hz ("lowpass=f=<value>")
    kLowpass2,  // the same filter, written with its poles ("lowpass=f=<value>:p=2")
    kReverse,   // the cut played backwards
  };
  Kind kind;
  double value = 0;
};

// How one effect sounds: the only place that says it. The ffmpeg graph text and the program's own
// samples are both made from these rows.
struct EffectSound {
  Effect effect;
  double fade;                       // seconds of each edge fade, at most half the window
  double tone_hz;                    // beep: the sine's pitch
  double tone_amplitude;             // beep: the sine's amplitude (ffmpeg's sine source plays 1/8)
  double fixed_level;                // beep: the level without a level-matched gain; 1 for no change
  double noise_amplitude;            // white noise: the uniform noise's amplitude
  std::span<const ShapeStep> shape;  // reverse and lowpass: the filters of the cut, in order
};

// The row of `effect`. Effects without a sound of their own (mute, instrumental) have a row of
// zeros with the common fade.
const EffectSound& SoundOf(Effect effect);

// The shape of `effect` as ffmpeg filters joined by commas ("" for none).
std::string ShapeFilters(Effect effect);

}  // namespace quelvox
