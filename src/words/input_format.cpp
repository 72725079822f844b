/*
 * Recognises audio files by their extension, comparing it with one constant table without regard
 * to ASCII case.
 */
#include "words/input_format.h"

#include <algorithm>

namespace quelvox {
namespace {

constexpr std::string_view kAudioExtensions[] = {".mp3", ".wav", ".opus", ".flac",
                                                 ".ogg", ".m4a", ".aac",  ".wma"};

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
  // Only A to Z are folded, by hand, so the result does not depend on the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::span<const std::string_view> AudioExtensions() { return kAudioExtensions; }

bool IsAudioExtension(std::string_view extension) {
  return std::any_of(std::begin(kAudioExtensions), std::end(kAudioExtensions),
                     [&](std::string_view e) { return sameIgnoringCase(e, extension); });
}

std::string AudioExtensionList() {
  std::string out;
  for (std::string_view e : kAudioExtensions) {
    if (!out.empty()) out += ' ';
    out += e;
  }
  return out;
}

}  // namespace quelvox
