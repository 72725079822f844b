#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "instrumental/piece.h"

namespace quelvox {

// Sample indexes below are stereo frames on the song's timeline at the render rate; ends are
// exclusive.

// One stretch of one piece that is spliced into the song.
struct pieceSpan {
  int piece = 0;        // index in the piece list (and the decoded list)
  int64_t start = 0;    // first song sample replaced
  int64_t end = 0;      // song sample after the last one replaced
  int64_t fadeIn = 0;   // ramp at `start`, in samples
  int64_t fadeOut = 0;  // ramp before `end`, in samples

  bool operator==(const pieceSpan&) const = default;
};

// The gain of one run of touching spans: 0 before `start`, rising linearly over `fadeIn` samples
// to 1 (0: a hard edge), falling linearly to 0 over the last `fadeOut` samples before `end`.
struct sampleEnvelope {
  int64_t start = 0;
  int64_t end = 0;
  int64_t fadeIn = 0;
  int64_t fadeOut = 0;

  // The weight as an ffmpeg expression in `n`, the sample number of a stream whose sample 0 is
  // song sample `offset`.
  std::string weight(int64_t offset) const;
};

// The weight of whichever of `envelopes` (non-empty, sorted by start, not overlapping) covers
// song sample `n`: a balanced tree of if(lt(n,<start>),...,...).
std::string duckWeight(const std::vector<sampleEnvelope>& envelopes);

// The windows of `decoded` as spans, sorted by start: each with ramps of the gap between window
// and word, at most 30 ms. Overlapping or touching spans of one piece merge into one; a span of
// another piece that overlaps an earlier span is cut to begin at its end (and dropped when
// nothing is left).
std::vector<pieceSpan> instrumentalSpans(const std::vector<decodedPiece>& decoded, int rate);

// The effect graph wrapped by the splice, with its inputs.
struct SplicedGraph {
  std::string graph;
  std::vector<std::string> input_args;
  std::vector<int> used_pieces;  // ascending
};

// Extends the word-effect graph `graph` (whose output label is "[out]"): every used decoded piece
// becomes a raw PCM input ("-f f32le -ar <rate> -ac 2 -i <path>", numbered from `next_input`), its
// spans are cut at the song's samples, shaped by their run's envelope and placed at their song
// position; the song is lowered by the same envelopes and mixed with them into "[out]"
// (appendFixedMix with `normalize`). Without spans everything comes back unchanged and no piece
// is used. Never fails.
SplicedGraph instrumentalGraph(const std::string& graph, const std::vector<std::string>& input_args,
                               int next_input, int rate, bool normalize,
                               const std::vector<InstrumentalPiece>& pieces,
                               const std::vector<decodedPiece>& decoded);

}  // namespace quelvox
