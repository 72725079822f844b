#pragma once

#include <string_view>

namespace quelvox {

// The built-in scratch sound: an MP3 stream of about 1.09 s (48 kHz stereo, 128 kbit/s CBR,
// 48 frames, 18,432 bytes): scratch.mp3, made by gen_scratch.sh and embedded by the build.
std::string_view ScratchSound();

}  // namespace quelvox
