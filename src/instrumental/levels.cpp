/*
 * Compares the bass of the song with that of each decoded instrumental piece and rewrites the
 * piece louder where the two clearly hold the same music at different levels.
 * matchInstrumentalLevels decodes the song to a temporary file and hands each span to
 * matchInstrumentalSpan, which reads both files in chunks, asks instrumentalGainDB for a boost and
 * lets applyInstrumentalGain apply it under a peak ceiling. Song and piece positions are counted
 * in frames at the same rate. Pieces are changed in place, so a failure leaves the chunks already
 * written boosted.
 */
#include "instrumental/levels.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/files.h"
#include "base/logger.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/temporaries.h"
#include "instrumental/plan.h"
#include "instrumental/splice.h"
#include "media/tools.h"

namespace quelvox {

namespace {

constexpr double kPeakCeiling = 0.891250938;  // -1 dBFS

// A second-order Butterworth section in transposed direct form II.
struct biquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  // Memory of earlier samples: each channel of each signal needs its own filter, fed in order
  // without gaps.
  double z1 = 0, z2 = 0;

  double sample(double x) {
    double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

biquad butterworth(int rate, double cutoff, bool highpass) {
  double w = 2 * std::numbers::pi * cutoff / rate;
  // The usual sin(w) / (2Q) with the Butterworth Q of 1/sqrt(2). Coefficients are divided by a0
  // here, so biquad::sample needs no division.
  double alpha = std::sin(w) / std::sqrt(2.0), c = std::cos(w), a0 = 1 + alpha;
  biquad q;
  if (highpass) {
    q.b0 = q.b2 = ((1 + c) / 2) / a0;
    q.b1 = -(1 + c) / a0;
  } else {
    q.b0 = q.b2 = ((1 - c) / 2) / a0;
    q.b1 = (1 - c) / a0;
  }
  q.a1 = -2 * c / a0;
  q.a2 = (1 - alpha) / a0;
  return q;
}

// The bass band of one channel: 35 Hz high-pass, then 120 Hz low-pass.
struct bassFilter {
  biquad high, low;
  double sample(double x) { return low.sample(high.sample(x)); }
};

bassFilter newBassFilter(int rate) { return {butterworth(rate, 35, true), butterworth(rate, 120, false)}; }

// Why readStereoFrames read less than asked.
struct ShortRead : ErrorPayload {
  explicit ShortRead(bool part) : partial(part) {}
  bool partial;  // some frames were read
};

// `count` frames from frame `offset` of `fd`. Fails with ShortRead ("EOF" when nothing was read,
// "unexpected EOF" when only part was) or the read error.
Result<std::vector<StereoFrame>> readStereoFrames(int fd, const std::string& path, int64_t offset,
                                                  int64_t count) {
  std::vector<StereoFrame> frames(static_cast<size_t>(count));
  auto* buf = reinterpret_cast<char*>(frames.data());
  size_t want = frames.size() * sizeof(StereoFrame), got = 0;
  // pread may return fewer bytes than asked, so reading goes on until the buffer is full or the
  // file ends.
  while (got < want) {
    ssize_t n =
        ::pread(fd, buf + got, want - got, static_cast<off_t>(offset * 8 + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno, ReasonCase::kLower));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < want) {
    return Fail(Error::Typed(got == 0 ? "EOF" : "unexpected EOF", ShortRead(got > 0)));
  }
  return frames;
}

Status matchInstrumentalSpan(int song, const std::string& song_path, const std::string& piece_path,
                             int64_t song_start, int64_t piece_start, int64_t length, int rate) {
  int fd = ::open(piece_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", piece_path, errno, ReasonCase::kLower));
  ScopeGuard close_piece([fd] { ::close(fd); });
  // At 48000 Hz a chunk is 384000 frames, about 3 MB per signal. Each chunk is measured and
  // boosted on its own, with the filters starting afresh and the gain tapering to 1 at both chunk
  // ends, so chunks with different boosts still meet without a step.
  const int64_t chunk = 8 * static_cast<int64_t>(rate);
  for (int64_t off = 0; off < length; off += chunk) {
    int64_t n = std::min(chunk, length - off);
    auto song_frames = readStereoFrames(song, song_path, song_start + off, n);
    if (!song_frames) {
      // Only the song may run out quietly; chunks matched before this stay boosted. A short read
      // of the piece is an error below.
      if (song_frames.error().has<ShortRead>()) return {};  // the song ends before the span
      return Fail(song_frames.error());
    }
    auto piece_frames = readStereoFrames(fd, piece_path, piece_start + off, n);
    if (!piece_frames) return Fail(piece_frames.error());
    double g = instrumentalGainDB(*song_frames, *piece_frames, rate);
    if (g <= 0) continue;
    applyInstrumentalGain(*piece_frames, rate, g);
    std::string_view bytes(reinterpret_cast<const char*>(piece_frames->data()), piece_frames->size() * 8);
    for (size_t done = 0; done < bytes.size();) {
      ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                           static_cast<off_t>((piece_start + off) * 8 + static_cast<int64_t>(done)));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("write", piece_path, errno, ReasonCase::kLower));
      }
      done += static_cast<size_t>(w);
    }
    LogLine(fmt::format("[effects] Instrumental level match at {:.3f}s: +{:.2f} dB before peak control",
                        static_cast<double>(song_start + off) / rate, g));
  }
  return {};
}

}  // namespace

double instrumentalGainDB(const std::vector<StereoFrame>& song, const std::vector<StereoFrame>& piece,
                          int rate) {
  bassFilter song_filter[2] = {newBassFilter(rate), newBassFilter(rate)};
  bassFilter piece_filter[2] = {newBassFilter(rate), newBassFilter(rate)};
  // At 48000 Hz the warm-up is 1680 frames and a window 2400 frames. The floor is then 2 * 2400 *
  // 0.00016 = 0.768, a mean square of 0.00016 (about -38 dB) over both channels.
  const int64_t warmup = static_cast<int64_t>(rate) * 35 / 1000;
  const int64_t window = rate / 20;
  const double floor = 2 * static_cast<double>(window) * 0.00016;
  const auto count = static_cast<int64_t>(std::min(song.size(), piece.size()));
  std::vector<double> measured;
  double S = 0, I = 0, X = 0;
  for (int64_t j = 0; j < count; ++j) {
    for (int ch = 0; ch < 2; ++ch) {
      double s = song_filter[ch].sample(song[j][ch]);
      double t = piece_filter[ch].sample(piece[j][ch]);
      // The skip comes after the filters have run, so that their state settles before anything is
      // summed.
      if (j < warmup) continue;
      S += s * s;
      I += t * t;
      X += s * t;
    }
    if (j < warmup || (j - warmup + 1) % window != 0) continue;
    // X / sqrt(S * I) is the correlation of the two signals. X keeps its sign, so a piece with
    // inverted polarity is not measured; the floor tests also keep silent windows out of the
    // division and logarithm.
    if (j < count - warmup && S > floor && I > floor && X >= 0.995 * std::sqrt(S * I)) {
      measured.push_back(10 * std::log10(S / I));
    }
    // The sums restart after rejected windows too, so one window's energy never leaks into the
    // next.
    S = I = X = 0;
  }
  size_t n = measured.size();
  if (n < 2) return 0;
  std::sort(measured.begin(), measured.end());
  // For an odd n both indexes name the middle value; for n = 4 they are 1 and 2, whose mean is
  // taken.
  double median = (measured[(n - 1) / 2] + measured[n / 2]) / 2;
  size_t close = std::count_if(measured.begin(), measured.end(),
                               [median](double m) { return std::abs(m - median) <= 0.3; });
  // Two thirds in whole numbers: of 5 measurements, 4 must be close (12 >= 10), as 3 are too few
  // (9 < 10).
  if (close >= 2 && 3 * close >= 2 * n && median >= 0.35 && median <= 4) return median;
  return 0;
}

// Needs a non-empty vector and a valid j. Neighbours beyond either end are replaced by the first
// or last frame. The coefficients a1 to a3 are twice the curve's own, which the factor 0.5 undoes.
double interpolatedPeak(const std::vector<StereoFrame>& frames, size_t j) {
  size_t last = frames.size() - 1;
  double peak = 0;
  for (int ch = 0; ch < 2; ++ch) {
    double p0 = frames[j > 0 ? j - 1 : 0][ch], p1 = frames[j][ch];
    double p2 = frames[std::min(j + 1, last)][ch], p3 = frames[std::min(j + 2, last)][ch];
    double a1 = p2 - p0, a2 = 2 * p0 - 5 * p1 + 4 * p2 - p3, a3 = 3 * (p1 - p2) + p3 - p0;
    peak = std::max(peak, std::abs(p1));
    for (double t : {0.25, 0.5, 0.75})
      peak = std::max(peak, std::abs(p1 + 0.5 * t * (a1 + t * (a2 + t * a3))));
  }
  return peak;
}

void applyInstrumentalGain(std::vector<StereoFrame>& frames, int rate, double db) {
  if (frames.empty()) return;
  const double target = std::pow(10.0, db / 20);
  const size_t count = frames.size();
  // At least one frame, so that a rate below 200 does not lead to a division by zero in the block
  // count.
  const size_t block = std::max(1, rate / 200);
  const size_t blocks = (count + block - 1) / block;
  std::vector<double> gains(blocks);
  for (size_t b = 0; b < blocks; ++b) {
    double peak = 0;
    for (size_t j = b * block; j < std::min(count, (b + 1) * block); ++j)
      peak = std::max(peak, interpolatedPeak(frames, j));
    // For +4 dB the target is 1.585; a block peaking at 0.7 gets only 0.891 / 0.7 = 1.273. A block
    // already above the ceiling gets 1, because this code never turns the piece down.
    gains[b] = std::max(1.0, std::min(target, peak > 0 ? kPeakCeiling / peak : target));
  }
  const size_t edge = std::min(count / 2, static_cast<size_t>(rate / 40));
  for (size_t b = 0; b < blocks; ++b) {
    // Each block starts and ends at the lower of its own gain and its neighbour's, so adjacent
    // blocks meet at the same value and no ramp exceeds the gain its block allows. Gains 1.5, 1.2,
    // 1.5 run 1.5 to 1.2, flat at 1.2, then 1.2 to 1.5.
    double from = std::min(gains[b], gains[b > 0 ? b - 1 : b]);
    double to = std::min(gains[b], gains[b + 1 < blocks ? b + 1 : b]);
    double step = (to - from) / static_cast<double>(block);
    for (size_t j = b * block, k = 0; j < std::min(count, (b + 1) * block); ++j, ++k) {
      double gain = from + step * static_cast<double>(k);
      // The weight is 0 at the first and last frame and reaches 1 after edge frames, 1200 at 48000
      // Hz. With edge 0, as for a single frame, it stays 0, which avoids the division and leaves
      // the frames unchanged.
      double w =
          edge == 0 ? 0 : static_cast<double>(std::min({j, edge, count - 1 - j})) / static_cast<double>(edge);
      double factor = 1 + w * (gain - 1);
      for (float& v : frames[j]) v = static_cast<float>(v * factor);
    }
  }
}

Status matchInstrumentalLevels(const renderFFmpeg& r, const Context& ctx, const std::string& input, int rate,
                               const std::vector<InstrumentalPiece>& pieces,
                               const std::vector<decodedPiece>& decoded) {
  std::vector<pieceSpan> spans = instrumentalSpans(decoded, rate);
  if (spans.empty()) return {};
  std::string song_path = TempFileTemplate("quelvox-instrumental-source-", ".pcm");
  // The 4 is the length of the ".pcm" suffix, which mkstemps keeps while filling in the template
  // before it.
  int song = ::mkstemps(song_path.data(), 4);
  if (song < 0) {
    LogLine(fmt::format("[effects] Instrumental level analysis unavailable: {}",
                        SysError("open", song_path, errno, ReasonCase::kLower).message()));
    return {};
  }
  ScopeGuard remove_song([&] {
    ::close(song);
    ::unlink(song_path.c_str());
  });
  // The output is raw float stereo at `rate`, the layout of StereoFrame, so a sample number is
  // also a frame offset in the file. -y is needed because mkstemps has already created the file.
  ToolRun decode =
      r.run(ctx, {"-v", "error", "-nostdin", "-i", toolFileArg(input), "-map", "0:a:0", "-vn", "-af",
                  fmt::format("aformat=sample_rates={}:channel_layouts=stereo,atrim=end_sample={}", rate,
                              spans.back().end),
                  "-f", "f32le", "-y", song_path});
  if (!decode.ok()) {
    LogLine(fmt::format("[effects] Instrumental level analysis unavailable: {}", decode.error->message()));
    return {};
  }
  for (const pieceSpan& span : spans) {
    // p is the song frame at which the piece begins, so span.start - p is the offset inside the
    // piece: a piece placed at frame 480000 with a span from 480480 is read from its frame 480.
    int64_t p = sampleAt(pieces[span.piece].piece_start, rate);
    Status st = matchInstrumentalSpan(song, song_path, decoded[span.piece].path, span.start, span.start - p,
                                      span.end - span.start, rate);
    if (!st) {
      return Fail(Wrap(st.error(), fmt::format("match instrumental levels at {:.3f}s",
                                               static_cast<double>(span.start) / rate)));
    }
  }
  return {};
}

}  // namespace quelvox
