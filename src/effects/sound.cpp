/*
 * Keeps one constant row of sound settings per effect; SoundOf finds a row by linear search, and
 * ShapeFilters turns that row's shape steps into ffmpeg filter text through stepFilter.
 */
#include "effects/sound.h"

#include <fmt/format.h>

namespace quelvox {
namespace {

constexpr double kFade = kEdgeFade;

// Crushing comes first so that the two filters after it also trim the harsh content the bit
// reduction adds.
constexpr ShapeStep kReverseShape[] = {
    {ShapeStep::kCrush, 6}, {ShapeStep::kHighpass, 250}, {ShapeStep::kLowpass, 4500}, {ShapeStep::kReverse}};
// Two two-pole filters in series: each takes 3 dB off at 200 Hz, so together 6 dB there, with a
// slope of 24 dB per octave.
constexpr ShapeStep kLowpassShape[] = {{ShapeStep::kLowpass2, 200}, {ShapeStep::kLowpass2, 200}};

// Reversed words fade a little longer, so their reversed onset does not click.
constexpr EffectSound kSounds[] = {
    {Effect::kMute, kFade, 0, 0, 1, 0, {}},
    {Effect::kBeep, kFade, 800, 0.125, 0.9, 0, {}},
    {Effect::kWhiteNoise, kFade, 0, 0, 1, 0.3, {}},
    {Effect::kScratch, kFade, 0, 0, 1, 0, {}},
    {Effect::kReverse, 0.015, 0, 0, 1, 0, kReverseShape},
    {Effect::kRepeat, kFade, 0, 0, 1, 0, {}},
    {Effect::kLowpass, kFade, 0, 0, 1, 0, kLowpassShape},
    {Effect::kInstrumental, kFade, 0, 0, 1, 0, {}},
};

std::string stepFilter(const ShapeStep& s) {
  switch (s.kind) {
    case ShapeStep::kCrush:
      return fmt::format("acrusher=bits={}:mix=1", s.value);
    case ShapeStep::kHighpass:
      return fmt::format("highpass=f={}", s.value);
    case ShapeStep::kLowpass:
      return fmt::format("lowpass=f={}", s.value);
    case ShapeStep::kLowpass2:
      return fmt::format("lowpass=f={}:p=2", s.value);
    case ShapeStep::kReverse:
      return "areverse";
  }
  return "";
}

}  // namespace

const EffectSound& SoundOf(Effect effect) {
  for (const EffectSound& s : kSounds) {
    if (s.effect == effect) return s;
  }
  // An effect without a row gets the first one, so the mute row must stay at the top.
  return kSounds[0];
}

std::string ShapeFilters(Effect effect) {
  std::string out;
  for (const ShapeStep& s : SoundOf(effect).shape) {
    if (!out.empty()) out += ',';
    out += stepFilter(s);
  }
  return out;
}

}  // namespace quelvox
