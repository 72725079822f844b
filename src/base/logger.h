#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quelvox {

// The process-wide diagnostic logger of the rendering code ("[effects] ...", "[metadata] ...").
// Each line is written whole, prefixed with the local date and time ("2026/01/02 15:04:05 "), to
// standard error. Safe for concurrent use.

// Logs one line; a missing final line feed is added.
void LogLine(std::string_view message);

// Where finished lines (prefix and line feed included) go. An empty sink means standard error.
using LogSink = std::function<void(std::string_view line)>;
// Replaces the sink (tests capture lines with it) and returns the previous one.
LogSink SetLogSink(LogSink sink);

// The line prefix for the local time `t` (seconds since the Unix epoch): "YYYY/MM/DD HH:MM:SS ".
std::string LogTimePrefix(long long t);

}  // namespace quelvox
