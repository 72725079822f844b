#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/s16_stream.h"

namespace quelvox {

// The picture of a song that the review page draws: the loudest sample of each column.
struct Waveform {
  double duration = 0;     // seconds of audio decoded
  std::vector<int> peaks;  // one per column, 0 (silence) to 1000 (full scale)
};

// Collects the peaks of mono s16 samples that arrive in chunks, keeping one value per short
// block (so memory grows with the song's length by 2 bytes per block, never with its samples),
// and spreads the blocks over columns at the end.
class PeakReader {
 public:
  // `rate` samples per second; a block is `block_samples` samples.
  PeakReader(int rate, int block_samples);

  void Write(std::string_view bytes);

  // At most `columns` columns covering everything written; fewer when the song has fewer
  // blocks. Each column is the largest peak of the blocks it covers.
  Waveform Finish(int columns) const;

 private:
  void sample(int16_t s);

  int rate_;
  int block_samples_;
  S16Stream stream_;
  int64_t samples_ = 0;
  int in_block_ = 0;
  uint16_t block_peak_ = 0;
  std::vector<uint16_t> blocks_;
};

// How many columns the review page draws.
inline constexpr int kWaveformColumns = 2400;

// Decodes the first audio stream of `input` once with `ffmpeg` (mono, 8 kHz, streamed from its
// standard output) into a Waveform of at most `columns` columns. Fails with the context's error
// when it ends, with the lookup error when ffmpeg cannot be started, and with
// "decoding <input> for the waveform: <exit status>: <ffmpeg's complaint>" when ffmpeg fails.
Result<Waveform> ReadWaveform(const Context& ctx, const std::string& ffmpeg, const std::string& input,
                              int columns = kWaveformColumns);

}  // namespace quelvox
