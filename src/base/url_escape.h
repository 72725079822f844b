#pragma once

#include <string>
#include <string_view>

namespace quelvox {

// `s` with every byte other than the unreserved ones (letters, digits, "-", ".", "_", "~")
// written as %XX (upper-case hex). A space becomes "+" in a query value (Go's url.QueryEscape)
// and "%20" in a path segment (url.PathEscape of one segment).
enum class EscapeFor { kQuery, kPathSegment };
std::string PercentEncode(std::string_view s, EscapeFor where);

}  // namespace quelvox
