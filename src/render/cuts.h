#pragma once

#include <vector>

#include "words/effect.h"

namespace quelvox {

// Shapes one word's cut of the song in place as ffmpeg's filters in the specified graph do, at
// 44.1 kHz, each channel from a silent filter state at the cut's first sample: kReverse runs the
// bit crusher (6 bits, anti-aliased, "mix=1", which ffmpeg 5.1 takes as the dry signal), a
// high-pass at 250 Hz and a low-pass at 4500 Hz, then reverses the cut; kLowpass runs two low-passes at 200
// Hz; other effects leave the cut as it is. `stereo` holds interleaved left/right samples. Never fails.
void ShapeCut(Effect effect, std::vector<float>& stereo);

}  // namespace quelvox
