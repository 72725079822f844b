#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/s16_stream.h"

namespace quelvox {

// A song's beat as the tempo analyzer estimates it.
struct TempoEstimate {
  double bpm = 0;
  double beat_period = 0;  // seconds per beat
  double confidence = 0;   // 0..1: the height of the chosen autocorrelation peak, capped at 1
};

// Estimates the beat period of a stream of mono signed 16-bit little-endian samples in one pass.
// The samples are reduced to one onset strength per hop of 220 samples (the rise of the hop's
// level over the previous hop's, in dB, less 1 dB, never below 0; levels floored at -80 dB), and
// the beat is the strongest autocorrelation peak of that curve between 1/3 s and 6/7 s per beat,
// refined at 2, 4 and 8 times its lag. Keeps one float per hop. Not thread-safe; one analyzer
// serves one stream.
class TempoAnalyzer {
 public:
  explicit TempoAnalyzer(int sample_rate) : sample_rate_(sample_rate) {}

  // Feeds the next bytes of the stream; chunks may have any length, odd ones included (a byte
  // left over is joined with the first byte of the next chunk).
  void Write(std::string_view bytes);

  // Seconds per hop: 220 / sample rate.
  double hopSeconds() const;

  // The tempo of everything written so far. Nothing for less than 8 s of hops, a flat onset curve
  // (silence, a steady tone), a search range that does not fit the curve, or a best peak below
  // 0.12.
  std::optional<TempoEstimate> Estimate() const;

  // The onset strengths so far, one per completed hop after the first.
  const std::vector<float>& onsets() const { return onset_; }

 private:
  void add(int16_t sample);

  int sample_rate_;
  double sum_ = 0;
  int count_ = 0;
  double prev_db_ = 0;
  bool have_prev_ = false;
  std::vector<float> onset_;
  S16Stream samples_;
};

// The lag of a peak at integer lag k refined by the parabola through (k-1, a), (k, b), (k+1, c);
// k itself when the parabola has no maximum. The shift is at most half a lag either way.
double peakLag(double k, double a, double b, double c);

}  // namespace quelvox
