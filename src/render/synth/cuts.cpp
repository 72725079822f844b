#include "render/synth/cuts.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "effects/sound.h"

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

// ffmpeg's acrusher at `bits` and its defaults (linear mode, anti-aliasing 0.5, no sample
// reduction, no DC shift): rounding to 2^bits - 1 steps per unit, with a sine-shaped slope between
// two steps over the half of each step nearest its edge.
double crushed(double in, double bits) {
  const double coeff = std::exp2(bits) - 1;
  constexpr double kAA = 0.5;
  constexpr double kAA1 = (1 - kAA) / 2;
  double y = in * coeff;
  double k = std::round(y);
  auto factor = [&] { return 0.5 * (std::sin(M_PI * (std::fabs(y - k) - kAA1) / kAA - M_PI_2) + 1); };
  if (k - kAA1 <= y && y <= k + kAA1) return k / coeff;
  if (y > k + kAA1) return k / coeff + ((k + 1) / coeff - k / coeff) * factor();
  return k / coeff - (k / coeff - (k - 1) / coeff) * factor();
}

// The crusher as the graph asks for it ("mix=1"). ffmpeg 5.1 weighs the input, not the crushed
// signal, by "mix", so at 1 the samples pass unchanged.
double crusher(double in, double bits) {
  constexpr double kMix = 1;
  return kMix * in + (1 - kMix) * crushed(in, bits);
}

// One channel's filters of a shape, each from a silent state.
class shapeFilters {
 public:
  explicit shapeFilters(std::span<const ShapeStep> steps) : steps_(steps) {
    for (const ShapeStep& s : steps) {
      if (s.kind == ShapeStep::kHighpass || s.kind == ShapeStep::kLowpass || s.kind == ShapeStep::kLowpass2)
        biquads_.emplace_back(s.kind == ShapeStep::kHighpass, s.value);
      // acrusher works in double precision, and so do the filters after it; other chains hand
      // single-precision samples from one filter to the next.
      doubles_ = doubles_ || s.kind == ShapeStep::kCrush;
    }
  }

  float operator()(float in) {
    double x = in;
    size_t next = 0;
    for (const ShapeStep& s : steps_) {
      if (s.kind == ShapeStep::kReverse) continue;
      x = s.kind == ShapeStep::kCrush ? crusher(x, s.value) : biquads_[next++](x);
      if (!doubles_) x = static_cast<float>(x);
    }
    return static_cast<float>(x);
  }

 private:
  std::span<const ShapeStep> steps_;
  std::vector<biquad> biquads_;
  bool doubles_ = false;
};

}  // namespace

void ShapeCut(Effect effect, std::vector<float>& stereo) {
  std::span<const ShapeStep> steps = SoundOf(effect).shape;
  size_t frames = stereo.size() / 2;
  for (size_t ch = 0; ch < 2 && !steps.empty(); ++ch) {
    shapeFilters filter(steps);
    for (size_t i = 0; i < frames; ++i) stereo[2 * i + ch] = filter(stereo[2 * i + ch]);
  }
  bool reversed = std::any_of(steps.begin(), steps.end(),
                              [](const ShapeStep& s) { return s.kind == ShapeStep::kReverse; });
  if (reversed) {
    for (size_t i = 0, j = frames; i + 1 < j; ++i, --j) {
      std::swap(stereo[2 * i], stereo[2 * (j - 1)]);
      std::swap(stereo[2 * i + 1], stereo[2 * (j - 1) + 1]);
    }
  }
}

}  // namespace quelvox
