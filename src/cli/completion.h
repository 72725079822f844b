#pragma once

#include <string>

#include "base/error.h"

namespace quelvox {

// The completion script for `shell` ("bash", "zsh" or "fish"); any other shell is an error.
Result<std::string> CompletionScript(const std::string& shell);

}  // namespace quelvox
