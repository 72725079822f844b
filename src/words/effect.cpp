/*
 * Looks up how a flagged word can be covered and parses the padding around it. The lookups by name
 * and by value and the list of names all scan one constant table, so a new row reaches them
 * together. No mutable state is kept between calls.
 */
#include "words/effect.h"

#include <fmt/format.h>

#include <charconv>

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

constexpr int kLongestPaddingMs = 2000;

// One side of a padding: whole milliseconds from 0 to kLongestPaddingMs.
std::optional<double> paddingSide(std::string_view text) {
  int ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars takes no leading blank or plus sign and stops at the first character that does not
  // fit, so requiring `end` to be the end of the text rejects "10ms" and "1.5". A number too large
  // for int sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (ms < 0 || ms > kLongestPaddingMs) return std::nullopt;
  return ms / 1000.0;
}

}  // namespace

std::span<const EffectInfo> Effects() { return kEffects; }

const EffectInfo& InfoOf(Effect effect) {
  for (const EffectInfo& e : kEffects) {
    if (e.effect == effect) return e;
  }
  // Every enumerator has a row, so only a value cast from outside the enum gets here; it reads as
  // the first row, mute.
  return kEffects[0];
}

std::optional<Effect> FindEffect(std::string_view name) {
  for (const EffectInfo& e : kEffects) {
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

Result<Padding> ParsePadding(std::string_view text) {
  size_t comma = text.find(',');
  std::optional<double> before = paddingSide(text.substr(0, comma));
  // Without a comma the first side was the whole text, so "250" gives 0.25 s on both sides. "100,"
  // fails on its empty second side, and "1,2,3" fails because "2,3" is not one number.
  std::optional<double> after =
      comma == std::string_view::npos ? before : paddingSide(text.substr(comma + 1));
  if (!before || !after) {
    return Fail(fmt::format("invalid padding {}: expected milliseconds BEFORE[,AFTER], each from 0 to {}",
                            Quote(text), kLongestPaddingMs));
  }
  return Padding{*before, *after};
}

}  // namespace quelvox
