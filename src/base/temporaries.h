#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quelvox {

// The program's temporary files: their names, their creation, and their removal after a run that
// could not remove them itself (killed, or the machine lost power).
//
// Every name carries the id of the process that made it and stays short whatever the name of the
// song, so that a later run can tell the leftovers of a dead process from the files of one at
// work, and so that a long song name never makes a temporary name too long. Temporary files are
// made with mode 0600 and temporary folders with mode 0700: they hold the user's audio.

// The ending of a hidden temporary file beside an output.
inline constexpr std::string_view kHiddenTempSuffix = ".quelvox-tmp";

// How long a leftover must have been left unchanged before a later run removes it. Together with
// the process id it keeps a run from removing what a process in another pid namespace still uses.
inline constexpr std::chrono::hours kStaleTempAge{24};

// A template for mkstemps(3) or mkdtemp(3) in the temporary directory (TempDirPath, base/env.h):
// "<dir>/<prefix><pid>-XXXXXX<extension>", e.g. "/tmp/quelvox-filter-4242-XXXXXX.txt". `prefix`
// starts with "quelvox-" and ends with "-".
std::string TempFileTemplate(std::string_view prefix, std::string_view extension = "");

// Makes a new folder from TempFileTemplate(prefix), mode 0700, and returns its path. Fails with
// "create <template>: <reason>" (reason in lower case).
Result<std::string> MakePrivateDir(std::string_view prefix);

// Creates a new empty file "<dir>/.<pid>-<16 hex digits>.quelvox-tmp", mode 0600, beside the
// output it stands in for; an existing file is never opened. Returns its path. Fails with
// "create <path>: <reason>" (reason in lower case, OSError attached).
Result<std::string> MakeHiddenTemp(const std::string& dir);

// The permission bits a new file gets: 0666 less the process's umask, read without changing it
// (0644 where the system does not say).
mode_t NewFileMode();

// Which of the program's temporary names a folder may hold.
enum class TempPlace {
  kTempDir,       // TempFileTemplate names: files and folders "quelvox-<what>-<pid>-<random>"
  kBesideOutput,  // MakeHiddenTemp names, and ".<output name>.<16 hex>.quelvox-tmp" of older
                  // versions; either with WriteFileAtomic's ".tmp-XXXXXX" after it
};

// Removes from `dir` the program's temporaries that `place` allows and that no run owns any more:
// owned by this user, unchanged for kStaleTempAge before `now`, and made by a process that no
// longer runs (a name without a process id goes by its age alone). A folder goes only with the
// files in it, never when it holds a folder. Symbolic links are neither followed nor removed.
// Returns the paths removed. Never fails: what cannot be read or removed stays.
std::vector<std::string> RemoveStaleTemporaries(const std::string& dir, TempPlace place,
                                                std::chrono::system_clock::time_point now);

}  // namespace quelvox
