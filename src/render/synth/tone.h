#pragma once

#include <cstdint>
#include <vector>

namespace quelvox {

// The first `frames` samples of ffmpeg's sine source ("sine=f=<frequency>:r=<rate>", no beeps), as
// the 16-bit values it writes: a table of 2^15 steps per period at amplitude 4095 (1/8 of full
// scale), built by halving angles in integer arithmetic, read at a 32-bit phase that advances by
// frequency * 2^32 / rate, rounded, per sample. Made in the program so that a render needs no
// ffmpeg run for its beeps; equal to ffmpeg 5.1's output sample for sample. `frames` <= 0 gives none;
// `frequency` lies in [0, rate / 2].
std::vector<int16_t> SineSamples(double frequency, int rate, int64_t frames);

}  // namespace quelvox
