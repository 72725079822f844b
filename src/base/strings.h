#pragma once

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

}  // namespace quelvox
