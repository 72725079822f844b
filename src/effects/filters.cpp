#include "effects/filters.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "effects/sound.h"

namespace quelvox {

namespace {

// ffmpeg's expression parser fails on sums of 100 or more terms at one level.
constexpr size_t kMaxSumTerms = 32;

std::string joinTerms(const std::vector<std::string>& terms, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '+';
    out += terms[i];
  }
  return out;
}

}  // namespace

std::string MuteVolumeExpression(const std::vector<Window>& windows) {
  std::vector<std::string> terms;
  for (const Window& w : windows) {
    if (!std::isfinite(w.start) || !std::isfinite(w.end) || w.start >= w.end) continue;
    terms.push_back(fmt::format("between(t,{:.6f},{:.6f})", w.start, w.end));
  }
  if (terms.empty()) return "1";
  while (terms.size() > kMaxSumTerms) {
    std::vector<std::string> groups;
    for (size_t i = 0; i < terms.size(); i += kMaxSumTerms) {
      groups.push_back("(" + joinTerms(terms, i, std::min(terms.size(), i + kMaxSumTerms)) + ")");
    }
    terms = std::move(groups);
  }
  return "if(" + joinTerms(terms, 0, terms.size()) + ",0,1)";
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
  chains.push_back(
      fmt::format("{}{}amix=inputs={}:duration=first,volume={}{}", main, pads, inputs, inputs, out));
  return chains;
}

}  // namespace quelvox
