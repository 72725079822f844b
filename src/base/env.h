#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelvox {

// The one place that reads the process environment, so tests can set their own variables and a
// temporary HOME.

// The variable's value, or nullopt when it is not set.
std::optional<std::string> LookupEnv(std::string_view name);
// The variable's value, or "" when it is not set.
std::string GetEnv(std::string_view name);

// The user's home directory: $HOME when set and not empty, else the password database entry.
// Fails with "cannot determine home directory" when neither is available.
Result<std::string> HomeDir();

// The directory for temporary files: $TMPDIR when set and not empty, else "/tmp".
std::string TempDirPath();

}  // namespace quelvox
