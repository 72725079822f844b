#pragma once

#include <string>
#include <vector>

#include "effects/window.h"

namespace quelvox {

// The frames that SilenceFilter cuts the song into before it silences them, in samples.
inline constexpr int kSilenceFrameSamples = 256;

// A volume expression, evaluated once per frame of at most kSilenceFrameSamples samples starting at
// stream time t, that is 0 for every frame that touches one of `windows` and 1 elsewhere: every
// sample of every window is silenced, at any sample rate, and at most a frame's worth around it.
// The windows (to the microsecond, joined where they overlap or touch) are searched by a balanced
// tree, so a frame costs a few comparisons. "1" when no window has finite bounds and start < end.
std::string MuteVolumeExpression(const std::vector<Window>& windows);

// The filter that silences `windows` of a stream: frames cut to kSilenceFrameSamples, the volume
// of MuteVolumeExpression, and frames of 4096 samples again; "anull" without a usable window.
std::string SilenceFilter(const std::vector<Window>& windows);

// The level and edge fades of an overlay lasting `duration` seconds. Fades last min(0.01 s, half
// the duration). With gain > 0 the chain applies "volume=<gain>" (and, for a mono source, first
// copies its channel to both sides); otherwise the fixed `level` text when it is not empty;
// otherwise the fades alone.
std::string GainAndFadeFilter(const std::string& level, bool mono, double gain, double duration);

// Appends to `chains` the mix of `main` with `overlays` into `out`, lasting as long as `main`, with
// every input at unit weight. With `normalize` (ffmpeg's amix has "normalize") one amix chain;
// without it each overlay is padded into "[<prefix>Pad<i>]" and the mix is scaled back up by the
// number of inputs. Returns the extended list.
std::vector<std::string> appendFixedMix(std::vector<std::string> chains, const std::string& main,
                                        const std::vector<std::string>& overlays, bool normalize,
                                        const std::string& prefix, const std::string& out);

}  // namespace quelvox
