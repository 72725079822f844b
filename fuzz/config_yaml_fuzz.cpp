// Feeds arbitrary bytes to the config file parser (~/.quelvox/config.yaml). What it accepts must
// survive being written back and read again, as `quelvox setup` does.
#include <cstdint>
#include <string>

#include "config/config_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto cfg = quelvox::ParseConfigYAML(text);
  if (!cfg) return 0;
  auto written = quelvox::EncodeConfigYAML(*cfg);
  if (!written) return 0;
  if (!quelvox::ParseConfigYAML(*written)) __builtin_trap();
  return 0;
}
