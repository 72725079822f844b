/*
 * Estimates a song's beat from how sharply its level rises. add() folds samples into hops and
 * appends one onset strength per hop; Estimate() then looks for the lag at which that curve best
 * matches itself, and sharpens it at multiples of the lag. Estimate changes no state, so it can be
 * called between writes.
 */
#include "effects/tempo.h"

#include <algorithm>
#include <cmath>

#include "effects/levels.h"

namespace quelvox {

namespace {

constexpr int kHop = 220;
constexpr double kLevelFloorDB = -80;
constexpr double kOnsetThresholdDB = 1;
constexpr double kMinSeconds = 8;
// The search range runs from 180 BPM (1/3 s) down to 70 BPM (6/7 s).
constexpr double kShortestBeat = 1.0 / 3;
constexpr double kLongestBeat = 0.8571428571428571;  // 6/7 s
// The range spans more than a factor of two, so a beat of 0.4 s and its double of 0.8 s can both
// peak. A later peak must be more than 5% higher to win: over 0.525 against 0.5.
constexpr double kLaterPeakFactor = 1.05;
constexpr double kLowestPeak = 0.12;
constexpr double kRefineFloor = 0.6;

// Normalized autocorrelation of the centred curve `x` (energy `energy`) at `lag`.
double autocorr(const std::vector<double>& x, double energy, long lag) {
  long n = static_cast<long>(x.size());
  if (lag <= 0 || lag >= n) return 0;
  double sum = 0;
  for (long i = 0; i + lag < n; ++i) sum += x[i] * x[i + lag];
  // Each sum is averaged over its own n - lag terms, so long lags are not marked down for having
  // fewer. The result can therefore exceed 1. `energy` must not be 0, which Estimate checks first.
  return sum / static_cast<double>(n - lag) / (energy / static_cast<double>(n));
}

}  // namespace

void TempoAnalyzer::Write(std::string_view bytes) {
  samples_.Write(bytes, [this](int16_t s) { add(s); });
}

void TempoAnalyzer::add(int16_t sample) {
  double a = sample / 32768.0;
  sum_ += a * a;
  if (++count_ < kHop) return;
  double level = std::max(kLevelFloorDB, powerDB(sum_ / count_));
  sum_ = 0;
  count_ = 0;
  // A rise from -20 to -14 dB gives 5, a fall gives 0.
  if (have_prev_) onset_.push_back(static_cast<float>(std::max(0.0, level - prev_db_ - kOnsetThresholdDB)));
  prev_db_ = level;
  have_prev_ = true;
}

double TempoAnalyzer::hopSeconds() const {
  return sample_rate_ > 0 ? static_cast<double>(kHop) / sample_rate_ : 0;
}

std::optional<TempoEstimate> TempoAnalyzer::Estimate() const {
  double hop = hopSeconds();
  long n = static_cast<long>(onset_.size());
  if (hop <= 0 || hop * static_cast<double>(n) < kMinSeconds) return std::nullopt;

  double mean = 0;
  for (float v : onset_) mean += v;
  mean /= static_cast<double>(n);
  std::vector<double> x(onset_.size());
  double energy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = onset_[i] - mean;
    energy += x[i] * x[i];
  }
  if (energy <= 1e-9) return std::nullopt;

  long min_lag = static_cast<long>(std::ceil(kShortestBeat / hop));
  long max_lag = static_cast<long>(std::floor(kLongestBeat / hop));
  if (!(max_lag + 1 < n / 2) || min_lag < 2) return std::nullopt;

  std::vector<double> r(static_cast<size_t>(max_lag + 2), 0);
  // One extra lag on each side gives peaks at the borders of the range both neighbours; min_lag >=
  // 2 keeps the lowest of them above 0.
  for (long l = min_lag - 1; l <= max_lag + 1; ++l) r[l] = autocorr(x, energy, l);
  long best = -1;
  for (long k = min_lag; k <= max_lag; ++k) {
    if (r[k] < r[k - 1] || r[k] < r[k + 1]) continue;
    if (best < 0 || r[k] > kLaterPeakFactor * r[best]) best = k;
  }
  if (best < 0 || r[best] < kLowestPeak) return std::nullopt;
  double g = r[best];
  double lag = peakLag(static_cast<double>(best), r[best - 1], r[best], r[best + 1]);

  // A peak at a whole multiple of the lag pins the period down more finely.
  for (int m : {2, 4, 8}) {
    long target = std::lround(lag * m);
    // Keeps more than a quarter of the curve in each sum.
    if (!(target + 3 < (3 * n) / 4)) break;
    auto at = [&](long l) { return autocorr(x, energy, l); };
    long v = target - 2;
    double rv = at(v);
    for (long l = target - 1; l <= target + 2; ++l) {
      double rl = at(l);
      if (rl > rv) {
        v = l;
        rv = rl;
      }
    }
    if (rv < kRefineFloor * g) break;
    lag = peakLag(static_cast<double>(v), at(v - 1), rv, at(v + 1)) / m;
  }

  TempoEstimate e;
  e.beat_period = lag * hop;
  e.bpm = 60 / e.beat_period;
  e.confidence = std::min(1.0, g);
  return e;
}

double peakLag(double k, double a, double b, double c) {
  double q = a - 2 * b + c;
  if (q >= 0) return k;
  // For a = 0.4, b = 0.6, c = 0.5, q is -0.3 and the shift is +0.17, towards the higher neighbour.
  return k + std::max(-0.5, std::min(0.5, 0.5 * (a - c) / q));
}

}  // namespace quelvox
