#include "render/cuts.h"

#include <algorithm>
#include <cmath>

namespace quelvox {

namespace {

constexpr double kRate = 44100;

// ffmpeg's second-order low- or high-pass (the audio EQ cookbook's, Q 0.707), in direct form I.
class biquad {
 public:
  biquad(bool high, double frequency) {
    double w0 = 2 * M_PI * frequency / kRate;
    double alpha = std::sin(w0) / (2 * 0.707);
    double c = std::cos(w0);
    double a0 = 1 + alpha;
    a1_ = -2 * c / a0;
    a2_ = (1 - alpha) / a0;
    b0_ = (high ? (1 + c) / 2 : (1 - c) / 2) / a0;
    b1_ = (high ? -(1 + c) : 1 - c) / a0;
    b2_ = b0_;
  }

  double operator()(double x) {
    double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double b0_, b1_, b2_, a1_, a2_;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

// ffmpeg's acrusher at bits=6 and its defaults (linear mode, anti-aliasing 0.5, no sample
// reduction, no DC shift): rounding to 63 steps per unit, with a sine-shaped slope between two
// steps over the half of each step nearest its edge.
double crushed(double in) {
  constexpr double kCoeff = 63;  // 2^6 - 1
  constexpr double kAA = 0.5;
  constexpr double kAA1 = (1 - kAA) / 2;
  double y = in * kCoeff;
  double k = std::round(y);
  auto factor = [&] { return 0.5 * (std::sin(M_PI * (std::fabs(y - k) - kAA1) / kAA - M_PI_2) + 1); };
  if (k - kAA1 <= y && y <= k + kAA1) return k / kCoeff;
  if (y > k + kAA1) return k / kCoeff + ((k + 1) / kCoeff - k / kCoeff) * factor();
  return k / kCoeff - (k / kCoeff - (k - 1) / kCoeff) * factor();
}

// The crusher as the graph asks for it ("mix=1"). ffmpeg 5.1 weighs the input, not the crushed
// signal, by "mix", so at 1 the samples pass unchanged.
double crusher(double in) {
  constexpr double kMix = 1;
  return kMix * in + (1 - kMix) * crushed(in);
}

}  // namespace

void ShapeCut(Effect effect, std::vector<float>& stereo) {
  size_t frames = stereo.size() / 2;
  for (size_t ch = 0; ch < 2; ++ch) {
    if (effect == Effect::kReverse) {
      biquad high(true, 250), low(false, 4500);
      for (size_t i = 0; i < frames; ++i) {
        float& s = stereo[2 * i + ch];
        s = static_cast<float>(low(high(crusher(s))));
      }
    } else if (effect == Effect::kLowpass) {
      // Each filter hands the next one single-precision samples, as between ffmpeg's filters.
      biquad first(false, 200), second(false, 200);
      for (size_t i = 0; i < frames; ++i) {
        float& s = stereo[2 * i + ch];
        s = static_cast<float>(second(static_cast<float>(first(s))));
      }
    }
  }
  if (effect == Effect::kReverse) {
    for (size_t i = 0, j = frames; i + 1 < j; ++i, --j) {
      std::swap(stereo[2 * i], stereo[2 * (j - 1)]);
      std::swap(stereo[2 * i + 1], stereo[2 * (j - 1) + 1]);
    }
  }
}

}  // namespace quelvox
