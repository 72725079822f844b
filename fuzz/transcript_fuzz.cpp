// Feeds arbitrary bytes to the transcript-file loader (--transcript), through a file as the user
// hands it in.
#include <cstdint>

#include "mem_file.h"
#include "run/modes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto words = quelvox::loadTranscriptWords(quelvox::fuzz::MemFilePath(data, size));
  if (words) {
    // The loader promises words in start order with 0 <= start <= end.
    double last = 0;
    for (const auto& w : *words) {
      if (!(w.start >= last && w.start <= w.end)) __builtin_trap();
      last = w.start;
    }
  }
  return 0;
}
