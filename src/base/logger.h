#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quelvox {

// The process's one diagnostics channel. Code below the command line never writes to standard
// error itself: timestamped log lines ("[effects] ...", "[metadata] ...") go through LogLine, and
// notices and warnings that the user reads as they are go through Diagnostic. Both write each text
// whole, under one lock, to the same sink (standard error unless one is set). Safe for
// concurrent use.

// Logs one line, prefixed with the local date and time ("2026/01/02 15:04:05 "); a missing final
// line feed is added.
void LogLine(std::string_view message);

// Turns VerboseLine on or off for the whole process (off at start; --verbose turns it on).
void SetVerbose(bool on);

// LogLine when verbose logging is on, nothing otherwise: details a user asks for with --verbose.
void VerboseLine(std::string_view message);

// Writes `text` as it is, without a time prefix; a missing final line feed is added. `text` may
// hold several lines; they are written in one piece.
void Diagnostic(std::string_view text);

// Where finished texts (prefix and line feed included) go. An empty sink means standard error.
using LogSink = std::function<void(std::string_view line)>;
// Replaces the sink (tests capture lines with it) and returns the previous one.
LogSink SetLogSink(LogSink sink);

// The line prefix for the local time `t` (seconds since the Unix epoch): "YYYY/MM/DD HH:MM:SS ".
std::string LogTimePrefix(long long t);

}  // namespace quelvox
