/*
 * Percent-encodes text byte by byte, so a multi-byte UTF-8 character becomes one %XX group per
 * byte.
 */
#include "base/url_escape.h"

namespace quelvox {

std::string PercentEncode(std::string_view s, EscapeFor where) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: with a signed char, bytes from 0x80 up would give a
  // negative index into kHex.
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else if (c == ' ' && where == EscapeFor::kQuery) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace quelvox
