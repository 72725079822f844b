/*
 * Gives the path of the scratch sound in the user's home directory, writing the built-in copy
 * there only when stat reports that no file exists.
 */
#include "media/scratch.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/files.h"
#include "media/scratch_sound.h"

namespace quelvox {

Result<std::string> EnsureScratchAsset() {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  std::string dir = *home + "/.quelvox/assets";
  std::string file = dir + "/scratch.mp3";

  struct stat st;
  if (stat(file.c_str(), &st) == 0 || errno != ENOENT) return file;
  if (auto s = MakeDirs(dir, 0755, ReasonCase::kLower); !s) return Fail(s.error());
  // A file that appeared in the meantime (another worker, or the user) is kept.
  auto written = WriteFileAtomic(file, ScratchSound(), AtomicWriteOptions{.mode = 0644, .replace = false});
  if (!written) {
    const auto* os = written.error().find<OSError>();
    // EEXIST means another writer created the file after the stat above, so that file is used;
    // every other failure is reported.
    if (os == nullptr || os->err != EEXIST) return Fail(written.error());
  }
  return file;
}

}  // namespace quelvox
