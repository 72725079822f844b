#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "instrumental/render_ffmpeg.h"
#include "render/graph.h"

namespace quelvox {

// The sample rate of the synthesised overlays (the render rate).
inline constexpr int kSynthRate = 44100;

// Writes the overlays of `lanes` into a new "quelvox-overlays-*.pcm" in the temporary directory:
// raw stereo 32-bit float little-endian PCM at kSynthRate from song sample 0 to the end of the
// last overlay, each at its place with its level and fades, overlapping ones summed, exact silence
// elsewhere (left as holes of the file where the file system allows).
// - `lanes.sounds`: the tone is ffmpeg's 800 Hz sine source and the scratch sound `scratch_path`
//   decoded once by ffmpeg (looped for sounds longer than it); the white noise is the program's
//   own, uniform in [-0.3, 0.3] from a fixed seed, the same on both sides.
// - `lanes.cuts`: cut from one more decode of `source` by ffmpeg (streamed, silenced with
//   `lanes.silence` for repeat donors), shaped by ShapeCut (render/cuts.h); only the cuts being
//   read are held in memory.
// The caller owns and removes the returned file; on failure no file is left behind. Fails with
// "synthesise overlays: %w" around the file or ffmpeg error ("decode for cut sounds: %v: %s" when
// the decode of `source` fails).
Result<std::string> WriteSynthesizedOverlays(const renderFFmpeg& r, const Context& ctx,
                                             const LaneInputs& lanes, const std::string& scratch_path,
                                             const std::string& source);

}  // namespace quelvox
