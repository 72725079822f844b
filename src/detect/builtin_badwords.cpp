#include "detect/builtin_badwords.h"

#include <cstddef>
#include <vector>

namespace quelvox {
namespace embedded {
// Compiled in from data/badwords.txt by the build.
extern const unsigned char kBuiltinBadWordsText[];
extern const std::size_t kBuiltinBadWordsTextSize;
}  // namespace embedded

namespace {

// The entries of badwords.txt: one a line; lines starting with "#" and empty lines are skipped.
std::vector<std::string_view> parseEntries(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') out.push_back(line);
  }
  return out;
}

}  // namespace

std::span<const std::string_view> BuiltinBadWordEntries() {
  static const std::vector<std::string_view> entries = parseEntries(
      {reinterpret_cast<const char*>(embedded::kBuiltinBadWordsText), embedded::kBuiltinBadWordsTextSize});
  return entries;
}

}  // namespace quelvox
