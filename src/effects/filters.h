#pragma once

#include <string>
#include <vector>

#include "effects/window.h"

namespace quelvox {

// A volume expression of the stream time t that is 0 inside any of `windows` and 1 elsewhere:
// "if(between(t,S,E)+...,0,1)" with six decimals, or "1" when no window has finite bounds and
// start < end. ffmpeg refuses a flat sum of 100 or more terms, so sums longer than 32 terms are
// grouped in nested parentheses of at most 32 terms each; the value is the same.
std::string MuteVolumeExpression(const std::vector<Window>& windows);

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
