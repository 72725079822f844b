#pragma once

#include <string>

#include "base/error.h"

namespace quelvox {

// The path of the scratch sound used by the "scratch" effect, ~/.quelvox/assets/scratch.mp3.
// When no file is there, the built-in sound (ScratchSound) is written first: the directory is made
// with its parents (0755 less the umask), the file (0644) through WriteFileAtomic without
// replacing, so a reader never sees half a file. An existing file, also one the user replaced or
// another process wrote a moment before, is never touched; when its status cannot be read for a reason other
// than its absence the path is returned as it is. Fails with HomeDir's error, or the error of creating the
// directory or writing the file.
Result<std::string> EnsureScratchAsset();

}  // namespace quelvox
