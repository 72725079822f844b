#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelvox {

// Go-style formatting of values inside quoted messages ("%q", "%g", "%v" of a duration or time),
// and RFC 3339 times. All functions are pure; only ParseRFC3339 can fail.

// `s` in double quotes with backslash escapes, as Go's %q writes a string: \a \b \f \n \r \t \v
// \\ \" for those characters, \xNN for each byte of invalid UTF-8 and for other ASCII controls,
// \uNNNN or \UNNNNNNNN for other non-printable code points (C1 controls, spaces other than
// U+0020, format characters, private use, noncharacters). Printable text is kept as UTF-8.
// Unassigned code points count as printable.
std::string Quote(std::string_view s);

// The shortest form of `v` that reads back exactly, as Go's %g and %v write a float64: plain
// decimals when the decimal exponent is in [-4, 6), otherwise exponent form with at least two
// exponent digits (123456 -> "123456", 1e6 -> "1e+06", 1e-5 -> "1e-05", 0.5 -> "0.5"). NaN and
// the infinities become "NaN", "+Inf" and "-Inf".
std::string FormatG(double v);

// `d` as Go's time.Duration String writes it: "0s", "350ms", "1.5µs", "1.234s", "2m5.1s",
// "15m0s", "1h0m0s", "-2s". Fractions drop trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

// `t` in UTC to whole seconds, "2026-12-15T09:00:00Z" (Go's time.RFC3339 of a UTC time).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

// `t` as RFC 3339 with the fraction of a second to nanoseconds, trailing zeros and an empty
// fraction dropped, as Go's time.RFC3339Nano writes it. With `offset_seconds` 0 the time is in
// UTC with "Z" ("2026-03-01T10:00:00.5Z"); otherwise it is the civil time that many seconds east
// of UTC with its offset ("2026-03-01T11:00:00.5+01:00"; seconds of the offset are dropped).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, int offset_seconds = 0);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" (a fraction of any length; digits past
// nanoseconds are ignored). Stores the offset east of UTC in seconds in `*offset_seconds` when it
// is not null ("Z" is 0). Fails with "cannot parse <quoted text> as RFC 3339 time" for anything
// else, a date that does not exist (February 30) or a time out of range included.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text,
                                                           int* offset_seconds = nullptr);

}  // namespace quelvox
