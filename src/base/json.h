#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelvox {

// Every JSON document the system writes is built as an ordered_json (keys in field order; a
// field that is omitted when empty is simply not inserted) and encoded by EncodeJSON.
using Json = nlohmann::ordered_json;

// Compact encoding in the manner of Go's encoding/json: no spaces, "<", ">" and "&" escaped as
// \u003c, \u003e, \u0026 (also U+2028 and U+2029), other non-ASCII text kept as UTF-8, invalid
// UTF-8 replaced by U+FFFD, floats in their shortest round-trip form without a trailing ".0"
// (1 -> "1", 0.5 -> "0.5", 1e21 -> "1e+21", 1e-7 -> "1e-7"). NaN and infinities become null.
std::string EncodeJSON(const Json& value);

// Two-space indented form of the same encoding (for files a user may read).
std::string EncodeJSONIndent(const Json& value);

// The Go formatting of one float64 as encoding/json writes it.
std::string FormatJSONFloat(double v);

// Parses `text`; the error message names what went wrong ("unexpected end of input at byte 12").
Result<nlohmann::json> ParseJSON(std::string_view text);

// ParseJSON of an answer that must be an object; fails with "the answer is not a JSON object"
// for any other value.
Result<nlohmann::json> ParseJSONObject(std::string_view text);

// Lenient lookup of an object member: the exact key, else the first key equal ignoring ASCII case.
// Returns nullptr when `obj` is not an object or has no such key.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);

}  // namespace quelvox
