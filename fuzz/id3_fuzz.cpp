// Feeds arbitrary bytes to the ID3 reader as an audio file: capture, restore onto a copy and tempo.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "media/id3.h"

namespace {

std::string TempPath(const char* what) {
  return "/tmp/quelvox-fuzz-" + std::to_string(getpid()) + "-" + what + ".mp3";
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = TempPath("in");
  static const std::string output = TempPath("out");
  WriteFile(input, data, size);
  if (auto tags = quelvox::CaptureID3(input)) {
    WriteFile(output, data, size / 2);
    (void)tags->Restore(output);
  }
  (void)quelvox::ReadBPM(input);
  return 0;
}
