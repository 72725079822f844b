#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quelvox {

// Unicode text helpers of the word normalisation. All are pure and never fail.

// `s` with every code point replaced by its simple lower-case mapping (Unicode 14 case data);
// invalid UTF-8 bytes become U+FFFD.
std::string ToLowerUnicode(std::string_view s);

// Whether `cp` is Unicode white space (tab, line feed, vertical tab, form feed, carriage return,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(uint32_t cp);

// `s` without leading and trailing Unicode white space (TrimSpace in base/strings.h trims ASCII
// white space only).
std::string_view TrimUnicodeSpace(std::string_view s);

// The number of runs of non-white-space code points in `s`.
int CountFields(std::string_view s);

}  // namespace quelvox
