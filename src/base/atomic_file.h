#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace quelvox {

// Replacing files so that readers see either the old or the new content, never a mix.

// Moves `source` to `target`, replacing it: removes `target` first (a target that does not exist is
// fine), then renames. Fails with "remove <target>: <reason>" when the target exists but cannot be
// removed, or "rename <source> <target>: <reason>". For a moment the target does not exist; this
// keeps the move working on systems that refuse to rename onto an existing file.
Status Rename(const std::string& source, const std::string& target);

// Writes `data` to `path` through a temporary file of a unique name beside it (mode `mode`),
// synced to disk and then renamed over `path`. Concurrent writers of one path each leave a whole
// file; the last rename wins. On failure `path` is unchanged and the temporary file is removed.
// Fails with "create temporary file <path>: <reason>", "write <tmp>: <reason>",
// "sync <tmp>: <reason>" or "rename <tmp> <path>: <reason>". The parent directory must exist.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace quelvox
