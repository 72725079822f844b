#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/render_ffmpeg.h"
#include "render/plan/plan.h"

namespace quelvox {

// The sample rate of the synthesised overlays.
inline constexpr int kSynthRate = kRenderRate;

// What the synthesised tones and scratch sounds are made of: the beep's sine (mono) and the
// scratch sound (stereo, interleaved), both at kSynthRate.
struct OverlaySources {
  std::vector<float> tone;
  std::vector<float> scratch;
};

// Makes at least `tone_frames` samples of the tone (none for 0; SineSamples in render/synth/tone.h) and
// decodes the scratch sound at `scratch_path` (nothing when empty) by one ffmpeg run. Fails with
// "scratch sound: %w" around ffmpeg's error and its trimmed standard error.
Result<OverlaySources> LoadOverlaySources(const renderFFmpeg& r, const Context& ctx, int64_t tone_frames,
                                          const std::string& scratch_path);

// The frames of the longest tone in `sounds` (0 when none is a tone) and whether one is a scratch.
std::pair<int64_t, bool> soundsNeed(const std::vector<placedSound>& sounds);

// Whether `sources` hold what `sounds` are made from. Fails with "tone: too few samples" or
// "scratch sound: no audio decoded".
Status coverSounds(const OverlaySources& sources, const std::vector<placedSound>& sounds);

// The white noise, drawn in the order the sounds are made.
struct noiseSource {
  std::mt19937 next{0x5eed};
};

// The samples of `s` (stereo frames), at `level` and with its fades, made from `src` and `noise`.
std::vector<float> soundSamples(const placedSound& s, double level, const OverlaySources& src,
                                noiseSource& noise);

// The cut `c` of the song (stereo frames), shaped, faded and brought to its length, as its chain
// in the one graph plays it.
std::vector<float> cutSamples(const placedCut& c, std::vector<float> cut);

}  // namespace quelvox
