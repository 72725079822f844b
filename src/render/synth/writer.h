#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/render_ffmpeg.h"
#include "render/plan/plan.h"
#include "render/synth/mix.h"
#include "render/synth/sounds.h"

namespace quelvox {

// The level of a synthesised sound when it is not yet known as the stream starts: called on the
// writer's thread as the write reaches the sound, it may wait (for a streamed analysis, say) until
// the context it is given ends. Without one, placedSound::level.
using SoundLevel = std::function<double(const placedSound& sound, const Context& ctx)>;

// The repeat donors of overlays whose donors come later (DonorCuts, once the repeat plan is
// known), asked on the writer's thread until it gives them. It may wait (for a streamed analysis,
// say) until the context it is given ends, and then gives them only if they are known: asked with a
// context that has ended, it answers at once.
using LaterDonors = std::function<std::optional<std::vector<placedCut>>(const Context& ctx)>;

// Writes the overlays in order into `sink` as raw stereo 32-bit float PCM frames at kSynthRate,
// from song sample 0 to the end of the last overlay, each at its place with its level and fades,
// overlapping ones summed, exact silence elsewhere.
// - `overlays.sounds`: the beep is the sine that ffmpeg's sine source plays, the scratch sound
//   comes from `sources` (looped for sounds longer than it), and the white noise is the program's
//   own, uniform within its amplitude (effects/sound.h) from a fixed seed, the same on both sides.
// - `overlays.cuts`: cut from one more decode of `source` by ffmpeg (streamed, silenced with
//   `overlays.silence` for repeat donors), shaped by ShapeCut (render/synth/cuts.h). Only the cuts
//   being read and the sounds waiting to be written are held in memory.
// `sources` may still be loading: the write waits for them, and their error is the write's.
// `level_of` and `donors` are as OverlayStream::Start takes them. Fails with the sink's error,
// the sources' error, or "decode for cut sounds: %v: %s" when the decode of `source` fails.
Status writeOverlays(const renderFFmpeg& r, const Context& ctx, const SynthesizedOverlays& overlays,
                     const std::shared_future<Result<OverlaySources>>& sources, const std::string& source,
                     const SoundLevel& level_of, const LaterDonors& donors, frameSink sink);

}  // namespace quelvox
