#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quelvox {

// Reading, writing and finding files. Every failure is a SysError: "<op> <path>: <reason>", with
// the errno value attached as an OSError payload.

// The errno value behind a failed system call, so that callers can tell "missing" (ENOENT) from
// other failures without reading the message.
struct OSError : ErrorPayload {
  explicit OSError(int e) : err(e) {}
  int err;
};

// How an errno value reads in a message: as the C library writes it ("No such file or
// directory"), or with its first letter in lower case ("no such file or directory"), as the
// messages that the tool's users and scripts know from the Go original read.
enum class ReasonCase { kAsIs, kLower };

// strerror(err), its first letter lowered with ReasonCase::kLower.
std::string ErrnoText(int err, ReasonCase reason_case = ReasonCase::kAsIs);

// "<op> <path>: <ErrnoText(err, reason_case)>" carrying OSError(err), e.g.
// "open /x/y: No such file or directory".
Error SysError(std::string_view op, std::string_view path, int err,
               ReasonCase reason_case = ReasonCase::kAsIs);

// The whole content of the file at `path`. Fails with "open <path>: <reason>" or
// "read <path>: <reason>"; a directory fails with "read <path>: Is a directory" (EISDIR).
Result<std::string> ReadFile(const std::string& path);

// As ReadFile, but fails with "read <path>: File too large" (EFBIG) when the file holds more than
// `max_bytes`. A regular file's size is checked before anything is read; a file that grows (or
// a pipe) is cut off as soon as it passes the limit.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// Marks ReadUserFile's refusal of a file that is not a regular file.
struct NotRegularFile : ErrorPayload {};

// As ReadFile, for a file the user named (a word list, a words file, a manifest, the config
// file). It never blocks: a FIFO without a writer, a device or a socket is refused before a byte
// is read, with "read <path>: not a regular file" carrying NotRegularFile. A directory fails as
// in ReadFile.
Result<std::string> ReadUserFile(const std::string& path, size_t max_bytes = std::string().max_size());

// "<name> <path>: not a regular file": how a refused file reads under the name the user gave it
// by (a flag such as "--allowlist").
std::string NotRegularFileText(std::string_view name, std::string_view path);

// Writes all of `data` to `fd`, retrying interrupted and short writes. Fails with
// "write <path>: <reason>"; `path` only names the file in that message.
Status WriteAll(int fd, std::string_view data, const std::string& path,
                ReasonCase reason_case = ReasonCase::kAsIs);

// Creates the directory `dir` and its missing parents, each with `mode` less the umask. An
// existing directory (or a symbolic link to one) is fine and keeps its mode. Fails with
// "mkdir <d>: <reason>" (reason as `reason_case` says) for the first directory `d` that cannot be
// made: "Not a directory" when a non-directory is in the way, "File exists" for a symbolic link
// that leads nowhere.
Status MakeDirs(const std::string& dir, mode_t mode, ReasonCase reason_case = ReasonCase::kAsIs);

// A named pipe `name` (mode 0600) in a new private directory MakePrivateDir(prefix)
// (base/temporaries.h), through which the program and a child process, or two child processes,
// pass a stream. Returns the pipe's path. Fails with "create <path>: <reason>" (reason in lower
// case), leaving nothing behind.
Result<std::string> MakePrivatePipe(std::string_view prefix, std::string_view name);

// How much a pipe opened by OpenPipeWriter or OpenPipeReader holds, where the system allows it (1 MiB
// is the default limit for every user on Linux); otherwise it keeps the system's size.
inline constexpr int kPipeBytes = 1 << 20;

// Removes a pipe made by MakePrivatePipe, and its directory. Never fails.
void RemovePrivatePipe(const std::string& path);

// Opens the named pipe at `path` for writing without ever blocking on a reader that does not
// come: it tries every 5 ms until a reader has the pipe open. The descriptor is non-blocking and
// close-on-exec; the caller closes it. Fails with "open <path>: <reason>" (lower case), or with
// the error of `ctx` when it ends first.
Result<int> OpenPipeWriter(const Context& ctx, const std::string& path);

// Opens the named pipe at `path` for reading without blocking, whether or not a writer has it open
// yet (the writer's own open then stops waiting). The descriptor is non-blocking and
// close-on-exec; the caller closes it and reads it with ReadPipe. Fails with "open <path>:
// <reason>" (lower case).
Result<int> OpenPipeReader(const std::string& path);

// Reads `size` bytes into `buf` from the pipe `fd` opened by OpenPipeReader (`path` names it in
// errors), waiting for a writer to come and to write. Returns the bytes read, fewer than `size`
// only when the writer closed the pipe (none at its end). Fails with "read <path>: <reason>"
// (lower case), or with the error of `ctx` when it ends first.
Result<size_t> ReadPipe(const Context& ctx, int fd, const std::string& path, char* buf, size_t size);

// The full path of the program `name` in the executable search path ($PATH, read through
// base/env.h): "<entry>/<name>" for the first entry that holds a regular file of that name with
// an execute bit. Empty and relative entries are skipped, so that a program in whatever the
// current directory is never runs by accident. `name` is looked up as given, also when it
// contains a slash. Fails with: exec: "<name>": executable file not found in $PATH
Result<std::string> FindExecutable(std::string_view name);

}  // namespace quelvox
