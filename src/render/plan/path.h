#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "words/word.h"

namespace quelvox {

// How a render makes its output from its plan.
enum class RenderPath {
  // ffmpeg runs it all from the one graph (render/graph/graph.h OneGraph): a decoder feeds the
  // song to it, a mixer runs the graph when it mixes, and an encoder writes the output.
  kOneGraph,
  // The program synthesises every overlay into one raw stream, which ffmpeg mixes into the
  // silenced song by a short graph (SynthesizedGraph) before it encodes.
  kSynthesizedInput,
  // The program synthesises every overlay and mixes it into the silenced song, which a decoder
  // writes into a pipe; ffmpeg only encodes the mix.
  kProgramMix,
};

// Above this many words covered by a sound of their own, the program synthesises the sounds: one
// graph grows a chain per overlay, and ffmpeg's cost grows with chains times frames.
inline constexpr size_t kSynthesizedOverlays = 20;

// What the choice of a path depends on.
struct RenderFacts {
  size_t overlaid_words = 0;   // words with a window covered by a sound mixed in, repeat words too
  bool level_matched = false;  // some such sound is levelled to the song (beep, white noise, scratch)
  bool repeat = false;         // some word with a window uses "repeat"
  bool instrumental = false;   // instrumental pieces are spliced in
  bool render_rate = true;     // the output format is encoded at the render rate
  bool normalize = true;       // ffmpeg's amix has the "normalize" option
};

// The facts of `words` (the words as rendered) for a render with instrumental pieces or not, at
// the render rate or not; `normalize` is set as given.
RenderFacts FactsOf(const std::vector<Word>& words, bool instrumental, bool render_rate, bool normalize);

// The path of a render with `facts`:
// - without amix's "normalize" option, the one graph (only it has the legacy mix);
// - with more than kSynthesizedOverlays overlaid words, or with level-matched sounds and neither
//   repeat words nor instrumental pieces (their levels are then told while the encode runs),
//   the program synthesises the overlays: it mixes them itself, unless pieces are spliced in or
//   the encoder runs at another rate than the render (then ffmpeg mixes the synthesised input);
// - otherwise the one graph.
RenderPath ChooseRenderPath(const RenderFacts& facts);

// Whether a render on `path` measures the song while it encodes (the gains and donors are then
// told to the synthesised stream as they are known) rather than before.
bool StreamsAnalysis(RenderPath path, const RenderFacts& facts);

// "one graph", "synthesized input" or "program mix".
std::string_view RenderPathName(RenderPath path);

}  // namespace quelvox
