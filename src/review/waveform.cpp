/*
 * Reduces a decoded song to a fixed number of peak values for drawing. ffmpeg writes raw mono
 * samples to a pipe, and each chunk goes straight to the peak reader, which keeps one maximum per
 * block. Once the stream has ended, the blocks are spread over the requested columns and scaled.
 */
#include "review/waveform.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "media/process.h"
#include "media/tools.h"

namespace quelvox {
namespace {

constexpr int kDecodeRate = 8000;
constexpr int kBlockSamples = 80;  // 10 ms

}  // namespace

PeakReader::PeakReader(int rate, int block_samples) : rate_(rate), block_samples_(block_samples) {}

void PeakReader::Write(std::string_view bytes) {
  stream_.Write(bytes, [this](int16_t s) { sample(s); });
}

void PeakReader::sample(int16_t s) {
  ++samples_;
  // Widening to int first matters for -32768, whose magnitude 32768 does not fit int16_t but does
  // fit uint16_t.
  auto magnitude = static_cast<uint16_t>(std::abs(static_cast<int>(s)));
  block_peak_ = std::max(block_peak_, magnitude);
  if (++in_block_ == block_samples_) {
    blocks_.push_back(block_peak_);
    in_block_ = 0;
    block_peak_ = 0;
  }
}

Waveform PeakReader::Finish(int columns) const {
  Waveform w;
  w.duration = rate_ > 0 ? static_cast<double>(samples_) / rate_ : 0;
  std::vector<uint16_t> blocks = blocks_;
  // The unfinished last block is added to a copy, so finishing leaves the reader's own state
  // untouched.
  if (in_block_ > 0) blocks.push_back(block_peak_);
  if (blocks.empty() || columns <= 0) return w;
  size_t n = std::min(blocks.size(), static_cast<size_t>(columns));
  w.peaks.reserve(n);
  for (size_t c = 0; c < n; ++c) {
    // Column c covers blocks [c*B/n, (c+1)*B/n): every block lands in exactly one column.
    size_t from = c * blocks.size() / n;
    // Five blocks over two columns give [0,2) and [2,5). As n never exceeds the block count, no
    // range is empty, which the dereferenced maximum below relies on.
    size_t to = std::max(from + 1, (c + 1) * blocks.size() / n);
    uint16_t peak = *std::max_element(blocks.begin() + static_cast<std::ptrdiff_t>(from),
                                      blocks.begin() + static_cast<std::ptrdiff_t>(to));
    // Scaled in int: 16384 gives 500, and 32768 gives 1000 after truncation.
    w.peaks.push_back(std::min(1000, static_cast<int>(peak) * 1000 / 32767));
  }
  return w;
}

Result<Waveform> ReadWaveform(const Context& ctx, const std::string& ffmpeg, const std::string& input,
                              int columns) {
  PeakReader reader(kDecodeRate, kBlockSamples);
  OutputHandlers handlers;
  handlers.stdout_data = [&reader](std::string_view bytes) { reader.Write(bytes); };
  ToolRun run = streamCommand(
      ctx, ffmpeg,
      {"-hide_banner", "-v", "error", "-nostdin", "-i", toolFileArg(input), "-map", "0:a:0", "-vn", "-ac",
       "1", "-ar", std::to_string(kDecodeRate), "-flush_packets", "0", "-f", "s16le", "pipe:1"},
      handlers);
  // Errors other than an exit status, such as cancellation, pass through unwrapped; only a failed
  // ffmpeg run gets its own error lines added.
  if (run.error && !run.error->find<ProcessExit>()) return Fail(*run.error);
  if (run.error) {
    return Fail(Error(fmt::format("decoding {} for the waveform: {}: {}", input, run.error->message(),
                                  toolErrorLines(run.stderr_text)),
                      *run.error));
  }
  return reader.Finish(columns);
}

}  // namespace quelvox
