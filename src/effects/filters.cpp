#include "effects/filters.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "effects/sound.h"

namespace quelvox {

namespace {

// The windows as printed (to the microsecond), joined where they overlap or touch, in order.
std::vector<Window> printedWindows(const std::vector<Window>& windows) {
  auto printed = [](double t) { return std::stod(fmt::format("{:.6f}", t)); };
  std::vector<Window> out;
  for (const Window& w : windows) {
    if (!std::isfinite(w.start) || !std::isfinite(w.end) || w.start >= w.end) continue;
    out.push_back({printed(w.start), printed(w.end)});
  }
  return unionOfWindows(std::move(out));
}

// Whether the frame from t to ld(0) touches a window of [from, to): the last window that starts
// before the frame ends is the only one it can touch without touching a later one too.
std::string touches(const std::vector<Window>& w, size_t from, size_t to) {
  if (to - from == 1) return fmt::format("gt(ld(0),{:.6f})*lte(t,{:.6f})", w[from].start, w[from].end);
  size_t mid = (from + to) / 2;
  return fmt::format("if(gt(ld(0),{:.6f}),{},{})", w[mid].start, touches(w, mid, to), touches(w, from, mid));
}

}  // namespace

std::string MuteVolumeExpression(const std::vector<Window>& windows) {
  std::vector<Window> joined = printedWindows(windows);
  if (joined.empty()) return "1";
  return fmt::format("if(st(0,t+{}/sample_rate)*0+{},0,1)", kSilenceFrameSamples,
                     touches(joined, 0, joined.size()));
}

std::string SilenceFilter(const std::vector<Window>& windows) {
  if (printedWindows(windows).empty()) return "anull";
  // Frames are joined again afterwards: every filter after this one pays for each frame.
  return fmt::format("asetnsamples=n={}:p=0,volume='{}':eval=frame,asetnsamples=n=4096:p=0",
                     kSilenceFrameSamples, MuteVolumeExpression(windows));
}

std::string GainAndFadeFilter(const std::string& level, bool mono, double gain, double duration) {
  double fade = std::min(kEdgeFade, 0.5 * duration);
  double fade_out_start = std::max(0.0, duration - fade);
  std::string fades =
      fmt::format("afade=t=in:d={:.3f},afade=t=out:st={:.3f}:d={:.3f}", fade, fade_out_start, fade);
  if (gain > 0) {
    if (mono) return fmt::format("pan=stereo|c0=c0|c1=c0,volume={:.4f},{}", gain, fades);
    return fmt::format("volume={:.4f},{}", gain, fades);
  }
  if (!level.empty()) return fmt::format("volume={},{}", level, fades);
  return fades;
}

std::vector<std::string> appendFixedMix(std::vector<std::string> chains, const std::string& main,
                                        const std::vector<std::string>& overlays, bool normalize,
                                        const std::string& prefix, const std::string& out) {
  size_t inputs = overlays.size() + 1;
  if (normalize) {
    std::string labels;
    for (const std::string& o : overlays) labels += o;
    chains.push_back(
        fmt::format("{}{}amix=inputs={}:duration=first:normalize=0{}", main, labels, inputs, out));
    return chains;
  }
  std::string pads;
  for (size_t i = 0; i < overlays.size(); ++i) {
    std::string pad = fmt::format("[{}Pad{}]", prefix, i);
    chains.push_back(overlays[i] + "apad" + pad);
    pads += pad;
  }
  // Without its normalize option amix scales inputs down by their number, which the volume factor
  // undoes: two overlays and `main` give inputs=3 and volume=3. An overlay that ended early would
  // change that scale midway, so each is padded with silence. The padding is endless, so `main`
  // must come first for duration=first to end the mix.
  chains.push_back(
      fmt::format("{}{}amix=inputs={}:duration=first,volume={}{}", main, pads, inputs, inputs, out));
  return chains;
}

}  // namespace quelvox
