#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace quelvox {

// The input list of `clean`: files, folders and glob patterns turned into audio files. Paths are
// byte strings with "/" as separator. An input list is absolute, sorted ascending by bytes and
// free of duplicates.

// Files larger than this are skipped with a warning.
inline constexpr std::int64_t kMaxInputBytes = 15728640;

// True when `path` names an existing regular file (symbolic links followed), whatever characters
// its name holds.
bool isPlainFile(const std::string& path);

// True when the extension of `path`, in any case, is one of AudioExtensions (words/input_format.h).
bool isAudioFile(const std::string& path);

// False when the file is larger than kMaxInputBytes, after writing
// "warning: skipping <path> (<size> bytes, exceeds 15728640 byte limit)" to standard error.
// True otherwise, also when the size cannot be read.
bool withinSizeLimit(const std::string& path);

// Fails with "input <path>: not a regular file" for the first of `args` that names a FIFO, a
// device or a socket (symbolic links followed): reading it could block the run. Folders, regular
// files and names of nothing pass.
Status refuseNonRegularFiles(const std::vector<std::string>& args);

// Turns files, directories and glob patterns into the input list. An argument that exists is
// used as that file or directory even when its name holds glob characters; a missing one with
// glob characters is expanded (a malformed pattern matches nothing). Only new regular audio files
// within the size limit are kept. Arguments that match nothing are skipped silently.
std::vector<std::string> expandInputs(const std::vector<std::string>& args, bool recursive);

// Adds the audio files of `dir` (and, when `recursive`, of every folder below it; symbolic links
// to folders are not followed) to `files` as absolute paths, skipping those in `seen` and
// recording the added ones there. Unreadable folders and entries are skipped. A recursive walk
// warns about every file over the size limit, audio or not.
void walkDir(const std::string& dir, bool recursive, std::vector<std::string>& files,
             std::set<std::string>& seen);

}  // namespace quelvox
