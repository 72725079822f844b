// Feeds arbitrary bytes to the instrumental manifest loader (--instrumental-manifest), through a
// file as the user hands it in.
#include <cstdint>

#include "instrumental/manifest.h"
#include "mem_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pieces = quelvox::LoadInstrumentalManifest(quelvox::fuzz::MemFilePath(data, size));
  if (pieces && *pieces) {
    // Every accepted piece keeps the promised order of its times.
    for (const auto& p : **pieces) {
      if (!(0 <= p.piece_start && p.piece_start <= p.core_start && p.core_start < p.core_end &&
            p.core_end <= p.piece_end)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
