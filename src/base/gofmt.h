#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quelvox {

// Go-style formatting of values inside quoted messages ("%q", "%g", "%v" of a duration or time).
// All functions are pure and never fail.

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

}  // namespace quelvox
