#pragma once

#include <string>
#include <string_view>

namespace quelvox {

// Whether `c` is ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `s` without leading and trailing ASCII white space (see IsASCIISpace); a view into `s`.
// detect/text.h has the Unicode variant that word lists use.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

// `s` with the ASCII letters A-Z lower-cased; every other byte unchanged (detect/text.h has the
// Unicode variant).
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quelvox
