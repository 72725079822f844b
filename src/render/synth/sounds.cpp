#include "render/synth/sounds.h"

#include <algorithm>
#include <cstring>

#include "effects/sound.h"
#include "media/tools.h"
#include "render/synth/cuts.h"
#include "render/synth/tone.h"

namespace quelvox {

namespace {

// ffmpeg's standard output for `args`, or its error with its trimmed standard error.
Result<std::string> ffmpegOutput(const renderFFmpeg& r, const Context& ctx, std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-nostdin"});
  ToolRun run = r.run(ctx, args);
  if (!run.ok()) return Fail(ToolRunError(run));
  return std::move(run.stdout_text);
}

// The fades' gain at sample `i` of a sound: linear in from 0 over `in` samples, linear out to 0
// over `out` samples from `out_start`, silent after that (ffmpeg's afade, curve "tri").
double fadeGain(int64_t in, int64_t out_start, int64_t out, int64_t i) {
  double g = 1;
  if (i < in) g = static_cast<double>(i) / static_cast<double>(in);
  if (i >= out_start) {
    int64_t k = i - out_start;
    g *= k < out ? static_cast<double>(out - k) / static_cast<double>(out) : 0;
  }
  return g;
}

}  // namespace

// The frames of the longest tone in `sounds` (0 when none is a tone) and whether one is a scratch.
std::pair<int64_t, bool> soundsNeed(const std::vector<placedSound>& sounds) {
  int64_t longest_tone = 0;
  bool scratch = false;
  for (const placedSound& s : sounds) {
    if (s.effect == Effect::kBeep) longest_tone = std::max(longest_tone, s.length);
    scratch = scratch || s.effect == Effect::kScratch;
  }
  return {longest_tone, scratch};
}

// Whether `sources` hold what `sounds` are made from.
Status coverSounds(const OverlaySources& sources, const std::vector<placedSound>& sounds) {
  auto [longest_tone, scratch] = soundsNeed(sounds);
  if (static_cast<int64_t>(sources.tone.size()) < longest_tone) return Fail("tone: too few samples");
  if (scratch && sources.scratch.empty()) return Fail("scratch sound: no audio decoded");
  return {};
}

// The samples of `s` (stereo frames), at its level and with its fades.
std::vector<float> soundSamples(const placedSound& s, double level, const OverlaySources& src,
                                noiseSource& noise) {
  std::vector<float> out(static_cast<size_t>(s.length) * 2);
  size_t scratch_frames = src.scratch.size() / 2;
  const double amplitude = SoundOf(Effect::kWhiteNoise).noise_amplitude;
  for (int64_t i = 0; i < s.length; ++i) {
    float left = 0, right = 0;
    switch (s.effect) {
      case Effect::kBeep:
        left = right = src.tone[static_cast<size_t>(i)];
        break;
      case Effect::kWhiteNoise:
        left = right =
            static_cast<float>((static_cast<double>(noise.next()) / 4294967295.0 * 2 - 1) * amplitude);
        break;
      default: {
        size_t at = static_cast<size_t>(i) % scratch_frames;
        left = src.scratch[2 * at];
        right = src.scratch[2 * at + 1];
        break;
      }
    }
    double g = level * fadeGain(s.fade_in, s.fade_out_start, s.fade_out, i);
    out[2 * i] = static_cast<float>(left * g);
    out[2 * i + 1] = static_cast<float>(right * g);
  }
  return out;
}

// The cut of a word, shaped, faded and brought to its length, as its chain in the graph plays it.
std::vector<float> cutSamples(const placedCut& c, std::vector<float> cut) {
  ShapeCut(c.effect, cut);
  std::vector<float> out(static_cast<size_t>(std::max<int64_t>(c.length, 0)) * 2, 0.0f);
  int64_t have = static_cast<int64_t>(cut.size() / 2);
  for (int64_t i = 0; i < c.length && have > 0; ++i) {
    if (!c.loop && i >= have) break;
    int64_t at = c.loop ? i % have : i;
    double g = fadeGain(c.fade_in, c.fade_out_start, c.fade_out, i);
    out[2 * i] = static_cast<float>(cut[2 * at] * g);
    out[2 * i + 1] = static_cast<float>(cut[2 * at + 1] * g);
  }
  return out;
}

Result<OverlaySources> LoadOverlaySources(const renderFFmpeg& r, const Context& ctx, int64_t tone_frames,
                                          const std::string& scratch_path) {
  OverlaySources out;
  if (tone_frames > 0) {
    // Every tone starts at the sine's first sample, so the longest one holds them all (with one
    // sample to spare, as the graph's tone asked of ffmpeg for it had).
    std::vector<int16_t> sine = SineSamples(SoundOf(Effect::kBeep).tone_hz, kSynthRate, tone_frames + 1);
    out.tone.resize(sine.size());
    for (size_t i = 0; i < sine.size(); ++i) out.tone[i] = static_cast<float>(sine[i]) / 32768.0f;
  }
  if (!scratch_path.empty()) {
    Result<std::string> pcm =
        ffmpegOutput(r, ctx,
                     {"-i", toolFileArg(scratch_path), "-map", "0:a:0", "-ac", "2", "-ar",
                      std::to_string(kSynthRate), "-flush_packets", "0", "-f", "f32le", "pipe:1"});
    if (!pcm) return Fail(Wrap(pcm.error(), "scratch sound"));
    out.scratch.resize(pcm->size() / 8 * 2);
    std::memcpy(out.scratch.data(), pcm->data(), out.scratch.size() * sizeof(float));
  }
  return out;
}

}  // namespace quelvox
