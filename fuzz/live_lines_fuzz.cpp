// Feeds arbitrary file names, stages and terminal widths to the live status line. Every line it
// draws must fit the terminal (the last column free) and hold only whole, printable characters.
//   byte 0: the width; byte 1: the fraction in hundredths, less 0.5 (negative: none);
//   the rest: file names and, after the first, stages, separated by zero bytes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/terminal_text.h"
#include "progress/live.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int width = data[0];
  const double fraction = data[1] / 100.0 - 0.5;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t end = std::min(rest.find('\0', at), rest.size());
    parts.push_back(rest.substr(at, end - at));
    if (end == rest.size()) break;
    at = end + 1;
  }
  std::vector<quelvox::LiveFile> files;
  for (size_t i = 0; i < parts.size(); i += 2) {
    std::string stage(i + 1 < parts.size() ? parts[i + 1] : "processing");
    files.push_back({static_cast<int>(i / 2 + 1), std::string(parts[i]), stage, fraction});
  }
  const int total = static_cast<int>(files.size()) + data[1] % 3;
  const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
  for (const std::string& line : quelvox::LiveLines(files, 1, 2, total, width)) {
    if (quelvox::TextColumns(line) > room) __builtin_trap();
    if (quelvox::EscapeControls(line) != line) __builtin_trap();
  }
  return 0;
}
