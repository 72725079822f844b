#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace quelvox {

// The field of CLIConfig a setting fills.
using SettingField = std::variant<std::string CLIConfig::*, bool CLIConfig::*, int CLIConfig::*,
                                  double CLIConfig::*, std::vector<std::string> CLIConfig::*>;

// One setting of a clean run: its field and every place it can come from. This table is the only
// place that lists the settings; the defaults, the environment, file and flag layers and Merge
// all walk it.
struct Setting {
  SettingField field;
  std::string_view file_key;       // key in config.yaml, "" when the file never holds it
  std::string_view env;            // environment variable, "" when none
  std::string_view flag;           // long flag of `clean`, "" when the flag layer does not set it
  std::string_view default_value;  // the built-in default as text, "" for the zero value
  // Checks a set value of the field, naming the value; null when every value is accepted.
  Status (*validate)(const CLIConfig&) = nullptr;
};

// Every setting, in the order of CLIConfig's fields (config.yaml is written in this order).
std::span<const Setting> Settings();

// Checks every set field of `layer` that has a validator. The message names where the value came
// from: flags as is ("unknown effect "beeep"; valid effects: ..."), the environment with the
// variable in front ("QUELVOX_EFFECT: ..."), the file with `source` and the key in front
// ("<source>: effect: ..."). Fails with exit code 1.
enum class Layer { kEnvironment, kFile, kFlags };
Status ValidateLayer(const CLIConfig& layer, Layer kind, std::string_view source = "");

}  // namespace quelvox
