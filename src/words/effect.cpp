/*
 * Answers lookups about effects by scanning one constant table, by enum value or by name. The
 * strict lookup reports an unknown name together with the valid ones, while the lookup for a
 * word's action falls back to mute. The order of the rows is also the order of the listed names.
 */
#include "words/effect.h"

#include <fmt/format.h>

#include "base/gofmt.h"

namespace quelvox {
namespace {

// Reversed words get a wider window so the reversed tail does not land on the next word.
constexpr EffectInfo kEffects[] = {
    {Effect::kMute, "mute", 0.1, Cover::kSilence},
    {Effect::kBeep, "beep", 0.1, Cover::kGenerated},
    {Effect::kWhiteNoise, "white_noise", 0.1, Cover::kGenerated},
    {Effect::kScratch, "scratch", 0.1, Cover::kScratchSound},
    {Effect::kReverse, "reverse", 0.25, Cover::kSourceCut},
    {Effect::kRepeat, "repeat", 0.1, Cover::kDonor},
    {Effect::kLowpass, "lowpass", 0.1, Cover::kSourceCut},
    {Effect::kInstrumental, "instrumental", 0.1, Cover::kInstrumental},
};

}  // namespace

std::span<const EffectInfo> Effects() { return kEffects; }

const EffectInfo& InfoOf(Effect effect) {
  for (const EffectInfo& e : kEffects) {
    if (e.effect == effect) return e;
  }
  // Reached for a value without a row, which then behaves as mute; the mute row has to stay first
  // for this to hold.
  return kEffects[0];
}

std::optional<Effect> FindEffect(std::string_view name) {
  for (const EffectInfo& e : kEffects) {
    // Compared byte by byte, so "Mute" or " mute" is not found.
    if (e.name == name) return e.effect;
  }
  return std::nullopt;
}

Result<Effect> ParseEffect(std::string_view name) {
  if (auto e = FindEffect(name)) return *e;
  return Fail(fmt::format("unknown effect {}; valid effects: {}", Quote(name), EffectNames()));
}

std::string EffectNames() {
  std::string out;
  for (const EffectInfo& e : kEffects) {
    if (!out.empty()) out += ", ";
    out += e.name;
  }
  return out;
}

Effect EffectOfAction(std::string_view action) { return FindEffect(action).value_or(Effect::kMute); }

}  // namespace quelvox
