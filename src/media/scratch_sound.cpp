#include "media/scratch_sound.h"

#include <cstddef>

namespace quelvox {
namespace embedded {
// Compiled in from scratch.mp3 by the build.
extern const unsigned char kScratchMP3[];
extern const std::size_t kScratchMP3Size;
}  // namespace embedded

std::string_view ScratchSound() {
  return {reinterpret_cast<const char*>(embedded::kScratchMP3), embedded::kScratchMP3Size};
}

}  // namespace quelvox
