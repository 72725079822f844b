#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "instrumental/piece.h"
#include "media/render_ffmpeg.h"

namespace quelvox {

// One stereo frame of raw PCM: left, right.
using StereoFrame = std::array<float, 2>;

// Raises each spliced stretch of instrumental to the song's level before the splice runs. For
// every span of instrumentalSpans(decoded, rate), chunk by chunk of at most 8 s, the bass bands
// (35-120 Hz) of song and piece are compared and a boost found by instrumentalGainDB is written
// back into the decoded piece file in place (applyInstrumentalGain), with a log line
// "[effects] Instrumental level match at %.3fs: +%.2f dB before peak control". The song is decoded
// once, up to the last span's end, into a temporary "quelvox-instrumental-source-*.pcm" that is
// always removed. When that copy cannot be made, the log line "[effects] Instrumental level
// analysis unavailable: %v" is written and the pieces stay as they are (no error). A song shorter
// than a span ends that span's matching quietly. Fails with "match instrumental levels at %.3fs:
// %w" when a piece file cannot be opened, read or written.
Status matchInstrumentalLevels(const renderFFmpeg& r, const Context& ctx, const std::string& input, int rate,
                               const std::vector<InstrumentalPiece>& pieces,
                               const std::vector<decodedPiece>& decoded);

// The boost in dB (0: none) that brings `piece` to the level of `song` (frames of the same length
// at `rate`): the median of the 50 ms bass-band level differences in which both signals carry
// energy and correlate (>= 0.995), when at least two measurements, and two thirds of them, lie
// within 0.3 dB of it and it is between 0.35 and 4 dB. The first and last 35 ms only prime the
// filters and are not measured.
double instrumentalGainDB(const std::vector<StereoFrame>& song, const std::vector<StereoFrame>& piece,
                          int rate);

// Boosts `frames` by `db` decibels in 5 ms blocks, each block's gain lowered so that its
// interpolated peak stays at or below -1 dBFS (never below 1), gains joined linearly between
// blocks and tapered to 1 over at most 25 ms at both ends: the first and last frame are kept.
void applyInstrumentalGain(std::vector<StereoFrame>& frames, int rate, double db);

// The peak of frame `j` including the inter-sample peaks towards frame j+1 (Catmull-Rom at
// 1/4, 1/2, 3/4), over both channels.
double interpolatedPeak(const std::vector<StereoFrame>& frames, size_t j);

}  // namespace quelvox
