#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quelvox {

// The extensions of the files that a folder or a pattern yields as inputs, with their dots, in the
// order the help lists them. This table is the only place that lists them.
std::span<const std::string_view> AudioExtensions();

// Whether `extension` (with its dot, any case) is one of AudioExtensions.
bool IsAudioExtension(std::string_view extension);

// The extensions joined by blanks: ".mp3 .wav .opus .flac .ogg .m4a .aac .wma".
std::string AudioExtensionList();

}  // namespace quelvox
