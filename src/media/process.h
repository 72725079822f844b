#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quelvox {

// What a finished child process left behind. Both texts are filled in every case, also when the
// child failed; `error` is empty exactly when the child was started and exited with status 0.
struct ToolRun {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// How a child ended when it did not exit with status 0. Found in a ToolRun's error with
// error->find<ProcessExit>(). A start failure carries no ProcessExit; a cancelled run carries
// Cancelled instead.
struct ProcessExit : ErrorPayload {
  ProcessExit(int code, int sig) : exit_code(code), signal(sig) {}
  int exit_code;  // the exit status, or -1 when a signal ended the child
  int signal;     // the signal that ended the child, or 0
};

// Runs `exe` with exactly `args` (no shell, no word splitting; args excludes the program name),
// waits for it and captures its standard output and standard error into separate buffers.
// Standard input is /dev/null. An `exe` without a slash is looked up in PATH.
//
// The error is, unchanged: "fork/exec <exe>: <reason>" when the child cannot be started;
// "exit status N" (with ProcessExit) for a non-zero exit; "signal: <name>" (with ProcessExit) when
// a signal ended it; the context's own error (with Cancelled) when `ctx` ended first.
//
// A context that has already ended starts nothing and returns its error.
// The child runs in its own process group, so a terminal's ctrl-c reaches only quelvox. When
// `ctx` ends, the whole group is killed at once (SIGKILL) and the call returns. On Linux the child
// is also killed when quelvox dies for any reason, so no tool outlives it. Thread-safe.
ToolRun runCommand(const Context& ctx, const std::string& exe, const std::vector<std::string>& args);

// Receivers for a child's output while it runs. All are optional; they are called on the thread
// that called streamCommand, one at a time, in the order the bytes arrive.
struct OutputHandlers {
  // Each line of standard output / standard error without its ending. "\n", "\r\n" and a lone
  // "\r" (ffmpeg ends its status line with it) all end a line; a last line without an ending is
  // delivered when the stream closes.
  std::function<void(std::string_view line)> stdout_line;
  std::function<void(std::string_view line)> stderr_line;
  // Standard output as raw bytes in arrival order (chunks of any size), for binary output such
  // as PCM on "pipe:1". May be combined with stdout_line.
  std::function<void(std::string_view bytes)> stdout_data;
};

// runCommand that also hands the output to `handlers` as it arrives, for callers that follow a
// long run (ffmpeg's "-progress pipe:1" key=value lines) or consume large output without keeping
// it. Blocks until the child has exited and both streams are drained.
//
// The returned ToolRun is as for runCommand, except that stdout_text stays empty when a stdout
// handler is set. stderr_text is always captured in full (it carries ffmpeg's error messages),
// also when stderr_line is set.
//
// To stop the child from inside a handler, cancel `ctx` (give the call a ctx.WithCancel() child):
// the process group is killed and the call returns the context's error. Handlers must not throw.
ToolRun streamCommand(const Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                      const OutputHandlers& handlers);

}  // namespace quelvox
