#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelvox {

// How long an MP3 or Ogg Opus file that an encoder has just written lasts, in seconds, read by the
// program itself in about the time it takes to read the file once (MeasureAudioLength in
// media/duration.h starts an ffprobe that prints every packet):
// - "mp3": the MPEG audio frames one after another from the first byte after any ID3v2 tag, each
//   counting its layer's samples at its own rate (an encoder's Info frame counts too, so the
//   length may exceed the audio by one frame);
// - "opus": the granule position of the last Ogg page less the pre-skip of the Opus header, at
//   48 kHz.
// Only whole frames and pages count, and reading stops at the first bytes that do not continue the
// stream, so a file cut short measures short. Meant for the well-formed files that ffmpeg writes,
// not for whatever a user has (no resynchronising after junk, no free-format bit rates).
// Fails with "open <path>: <reason>" or "read <path>: <reason>" (lower-case reasons), "<path>: no
// audio frames found" when no whole frame or page with audio is there, or "cannot measure
// <container> files" for another container.
Result<double> MeasureEncodedLength(const std::string& path, std::string_view container);

// The length of `path` by MeasureEncodedLength's reading, for a file that is an MP3 or an Ogg Opus
// stream by its first bytes (not its name) and whose whole frames or pages run exactly to its end
// (an MP3 may end in a 128-byte ID3v1 tag). Unlike MeasureEncodedLength, an MP3 encoder's Info
// frame does not count, so that the length is where ffprobe's last packet ends. nullopt for any other file,
// and for one that cannot be opened or read, or holds anything else after its audio (junk, a part of a frame,
// other tags): the caller then measures it another way. Meant for a user's file, which may hold anything.
std::optional<double> MeasureWholeEncodedFile(const std::string& path);

}  // namespace quelvox
