#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quelvox {

// The lexical rules of file paths. A path is a byte string with "/" as separator; nothing here
// looks at the disk except AbsolutePath, which reads the working directory.

// The shortest lexical form of `path`: no repeated or trailing "/", no "." elements, ".."
// applied where possible. An empty path becomes ".".
std::string CleanPath(std::string_view path);

// `a` and `b` joined with "/" and cleaned. An empty element is left out; two give "".
std::string JoinPath(std::string_view a, std::string_view b);

// Everything before the last element, cleaned: "." when there is no "/".
std::string DirPath(std::string_view path);

// The last element, trailing "/" ignored: "." for "", "/" for a path of only "/".
std::string BaseName(std::string_view path);

// From the last "." to the end, unless a "/" or "\" follows that dot; else "".
std::string FileExtension(std::string_view path);

// BaseName without FileExtension: "dir/My.Song.mp3" gives "My.Song", "dir/song" gives "song".
std::string FileStem(std::string_view path);

// `path` made absolute against the working directory, then cleaned. Fails with
// "getwd: <reason>" when a relative path meets an unreadable working directory.
Result<std::string> AbsolutePath(std::string_view path);

}  // namespace quelvox
