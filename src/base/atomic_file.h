#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelvox {

// Replacing files so that readers see either the old or the new content, never a mix.

// Moves `source` to `target` only when nothing is at `target`: link(2), then `source` is removed;
// renameat2 with RENAME_NOREPLACE where the file system has no hard links. A target that exists,
// even one that appeared a moment ago, fails the move with "create <target>: File exists" (OSError
// EEXIST) and both files stay as they were. Other failures read "create <target>: <reason>".
Status PlaceNew(const std::string& source, const std::string& target);

// Moves `source` to `target`, replacing it: removes `target` first (a target that does not exist is
// fine), then renames. Fails with "remove <target>: <reason>" when the target exists but cannot be
// removed, or "rename <source> <target>: <reason>". For a moment the target does not exist; this
// keeps the move working on systems that refuse to rename onto an existing file.
Status Rename(const std::string& source, const std::string& target);

struct AtomicWriteOptions {
  // The permission bits of the written file, set exactly (the umask does not apply). The
  // temporary file has mode 0600 until its data is written, so a wider mode never shows a
  // partial file to others.
  mode_t mode = 0644;
  // Whether an existing `path` is replaced. When false the file is put in place with PlaceNew,
  // which fails if `path` exists, with no window for another writer; the write then fails with
  // "create <path>: File exists" (OSError EEXIST) and leaves the existing file as it was.
  bool replace = true;
};

// Writes `data` to `path` through a temporary file of a unique name beside it
// (`path` + ".tmp-XXXXXX", the name of `path` cut short where the whole would not fit), synced to
// disk and then renamed over `path` (or linked, see AtomicWriteOptions::replace); the directory is
// synced after. Concurrent writers of one path each leave a whole file; the last rename wins. On
// failure `path` is unchanged and the temporary file is removed. Fails with "create temporary
// file <path>: <reason>", "chmod <tmp>: <reason>", "write <tmp>: <reason>", "sync <tmp>:
// <reason>", "close <tmp>: <reason>", "rename <tmp> <path>: <reason>" or "create <path>:
// <reason>" (all SysError, see base/files.h). The parent directory must exist. A symbolic link at
// `path` is replaced, not followed.
Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options);

// WriteFileAtomic with AtomicWriteOptions{.mode = mode}: replaces an existing file.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes the temporary file's content: `fd` is open for writing at offset 0, `tmp` is its name
// for messages (see WriteAll in base/files.h). Must not close `fd`.
using AtomicFill = std::function<Status(int fd, const std::string& tmp)>;

// As WriteFileAtomic, for content too large to hold in memory: `fill` writes it piece by piece.
// An error of `fill` is returned unchanged, with `path` unchanged and the temporary file removed.
Status WriteFileAtomic(const std::string& path, const AtomicFill& fill, const AtomicWriteOptions& options);

}  // namespace quelvox
