#pragma once

#include <string>

#include "base/error.h"

namespace quelvox {

// The start-up presence check for ffmpeg. Tries, in order: $FFMPEG_PATH (when not empty), "ffmpeg"
// on $PATH, "ffmpeg.exe" next to the running program, the WinGet and Program Files locations
// (when LOCALAPPDATA / ProgramFiles are set), then /opt/homebrew/bin, /usr/local/bin and
// /opt/local/bin. Returns the first that exists and is not a directory, else "ffmpeg not found".
Result<std::string> findFFmpeg();

}  // namespace quelvox
