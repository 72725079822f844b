// Feeds arbitrary bytes to the words-file decoder (--words-file).
#include <cstdint>
#include <string>

#include "run/words_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)quelvox::decodeWordsFile(text);
  return 0;
}
