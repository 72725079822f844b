#include "render/synth/tone.h"

#include <array>
#include <cmath>

namespace quelvox {

namespace {

constexpr int kLogPeriod = 15;
constexpr unsigned kAmplitude = 4095;
constexpr unsigned kAmplitudeShift = 3;

using sineTable = std::array<int16_t, size_t{1} << kLogPeriod>;

// One period of the sine. The first quarter is refined from its ends: if u and v are points of the
// circle, (u + v) / |u + v| is the one halfway between them; each length is found by Newton's
// method in fixed point, with three extra bits of amplitude that are rounded away at the end. The
// other quarters are its mirror images.
sineTable makeTable() {
  sineTable sine{};
  const unsigned half_pi = 1u << (kLogPeriod - 2);
  const unsigned amplitude = kAmplitude << kAmplitudeShift;
  const uint64_t unit2 = static_cast<uint64_t>(amplitude * amplitude) << 32;
  sine[0] = 0;
  sine[half_pi] = static_cast<int16_t>(amplitude);
  for (unsigned step = half_pi; step > 1; step /= 2) {
    unsigned k = 0x10000;  // 2^16 * amplitude / |u + v|, the same at every point of a step
    for (unsigned i = 0; i < half_pi / 2; i += step) {
      unsigned s = static_cast<unsigned>(sine[i] + sine[i + step]);
      unsigned c = static_cast<unsigned>(sine[half_pi - i] + sine[half_pi - i - step]);
      unsigned n2 = s * s + c * c;
      for (;;) {
        unsigned next = static_cast<unsigned>((k + unit2 / (static_cast<uint64_t>(k) * n2) + 1) >> 1);
        if (next == k) break;
        k = next;
      }
      sine[i + step / 2] = static_cast<int16_t>((k * s + 0x7FFF) >> 16);
      sine[half_pi - i - step / 2] = static_cast<int16_t>((k * c + 0x8000) >> 16);
    }
  }
  for (unsigned i = 0; i <= half_pi; ++i) {
    sine[i] = static_cast<int16_t>((sine[i] + (1 << (kAmplitudeShift - 1))) >> kAmplitudeShift);
  }
  for (unsigned i = 0; i < half_pi; ++i) sine[half_pi * 2 - i] = sine[i];
  for (unsigned i = 0; i < 2 * half_pi; ++i) sine[i + 2 * half_pi] = static_cast<int16_t>(-sine[i]);
  return sine;
}

}  // namespace

std::vector<int16_t> SineSamples(double frequency, int rate, int64_t frames) {
  static const sineTable table = makeTable();
  std::vector<int16_t> out;
  if (frames <= 0 || rate <= 0) return out;
  out.reserve(static_cast<size_t>(frames));
  const auto step = static_cast<uint32_t>(std::ldexp(frequency, 32) / rate + 0.5);
  uint32_t phase = 0;  // a whole period is 2^32
  for (int64_t i = 0; i < frames; ++i) {
    out.push_back(table[phase >> (32 - kLogPeriod)]);
    phase += step;
  }
  return out;
}

}  // namespace quelvox
