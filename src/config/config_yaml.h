#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace quelvox {

// The text form of config.yaml, shared by LoadYAML and Save.

// Reads the file keys of a config.yaml text into a fresh record; other keys are ignored, and a
// null value leaves its field unset. An empty document gives an empty record. Fails with a
// message naming the line when the text is not YAML, is not a mapping, or a known key holds a
// value of the wrong type.
Result<CLIConfig> ParseConfigYAML(const std::string& text);

// Every file key of `cfg` in file order, empty values included; strings are double-quoted so
// that any text reads back unchanged.
Result<std::string> EncodeConfigYAML(const CLIConfig& cfg);

}  // namespace quelvox
