#pragma once

#include <vector>

#include "words/effect.h"

namespace quelvox {

// Shapes one word's cut of the song in place as the effect's shape filters (effects/sound.h) do in
// ffmpeg's graph, at 44.1 kHz, each channel from a silent filter state at the cut's first sample.
// Effects without a shape leave the cut as it is. `stereo` holds interleaved left/right samples.
// Never fails.
void ShapeCut(Effect effect, std::vector<float>& stereo);

}  // namespace quelvox
