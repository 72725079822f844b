#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quelvox {

// The lower-case hexadecimal SHA-256 digest of `data` (64 characters).
std::string Sha256Hex(std::string_view data);

// The digest of a whole file, read in blocks. Fails with "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> Sha256FileHex(const std::string& path);

}  // namespace quelvox
