#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelvox {

// The raw ID3 tags of an MP3, kept as opaque byte blocks so that artwork, DJ cue points and every
// other frame survive a re-encode unchanged.
struct ID3 {
  // Every ID3v2 tag found back to back at the start of the file, each whole (header, body and a
  // v2.4 footer). At most kMaxID3PrefixBytes.
  std::string prefix;
  // The 128-byte ID3v1 tag at the end of the file, or "".
  std::string suffix;

  bool Empty() const { return prefix.empty() && suffix.empty(); }

  // Replaces the leading ID3v2 tags of the file at `path` with `prefix` and appends `suffix` (the
  // rest of the file, an encoder's own ID3v1 tag included, is kept as it is). Does nothing when
  // Empty(). The new content is written with WriteFileAtomic (base/atomic_file.h) with the file's
  // permission bits: synced in a temporary file beside `path` and renamed over it, so the file is
  // either the old or the complete new one; the temporary file is removed on every failure. Fails
  // on an unreadable file, invalid leading tags (the CaptureID3 errors), "output contains no audio
  // after ID3 tags", or an error creating, writing, syncing or renaming the temporary file.
  Status Restore(const std::string& path) const;
};

inline constexpr size_t kMaxID3PrefixBytes = 33554432;

// Reads the tags of the MP3 at `path` (either block may be empty). Fails when the file cannot be
// opened or read, or with "truncated ID3 header", "unsupported ID3 version <major>.<revision>",
// "invalid ID3 synchsafe size", "ID3 tags exceed 33554432 bytes", "truncated ID3 body",
// "invalid ID3 footer" or "overlapping ID3 tags" (the v1 tag lies inside the v2 tags).
Result<ID3> CaptureID3(const std::string& path);

// Captures the tags of `input` when `format` keeps ID3 tags (OutputFormat::keeps_id3); nullopt for other
// formats. A failed capture is logged ("[metadata] WARNING: could not preserve source tags; ...") and gives
// nullopt.
std::optional<ID3> PreserveID3Metadata(const std::string& input, std::string_view format);

// Restores `tags` onto `output` when `format` keeps ID3 tags and the tags are present and not empty;
// otherwise does nothing and succeeds. A failure (ID3::Restore's error, e.g. a full disk while
// writing the tagged copy) leaves the encoded file as it was and is returned: a clean copy that
// silently lost its artwork and DJ cues is not a finished render.
Status RestoreID3Metadata(const std::string& output, std::string_view format, const std::optional<ID3>& tags);

// The tempo of the first usable TBPM (v2.3, v2.4) or TBP (v2.2) frame in the leading ID3v2 tags
// of the file at `path`: a decimal number above 0 at the start of the frame's text ("128 BPM" ->
// 128, "98,6" -> 98.6). nullopt when there is none or the tags cannot be read.
std::optional<double> ReadBPM(const std::string& path);

}  // namespace quelvox
