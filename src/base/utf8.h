#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quelvox {

inline constexpr uint32_t kInvalidRune = 0xFFFD;

// Decodes the first code point of `s` (which must not be empty). Returns the code point and the
// number of bytes it took; an invalid or truncated sequence yields {kInvalidRune, 1}, as Go does.
std::pair<uint32_t, size_t> DecodeUTF8(std::string_view s);

// The longest start of `s` of at most `max_bytes` bytes that does not end inside a character:
// the bytes that continue a character (10xxxxxx) are never split from its first byte.
std::string_view UTF8Prefix(std::string_view s, size_t max_bytes);

// Appends the UTF-8 encoding of `cp` to `out`.
void AppendUTF8(std::string& out, uint32_t cp);

}  // namespace quelvox
