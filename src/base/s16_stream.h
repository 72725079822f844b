#pragma once

#include <cstdint>
#include <string_view>

namespace quelvox {

// Turns little-endian signed 16-bit PCM that arrives in chunks of any size (a byte of a sample
// may end one chunk and the other begin the next) into samples.
class S16Stream {
 public:
  // Calls `sample(int16_t)` for every sample completed by `bytes`, in order.
  template <class F>
  void Write(std::string_view bytes, F&& sample) {
    size_t i = 0;
    if (has_carry_ && !bytes.empty()) {
      sample(static_cast<int16_t>(carry_ | (static_cast<unsigned char>(bytes[0]) << 8)));
      has_carry_ = false;
      i = 1;
    }
    for (; i + 1 < bytes.size(); i += 2) {
      sample(static_cast<int16_t>(static_cast<unsigned char>(bytes[i]) |
                                  (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    if (i < bytes.size()) {
      carry_ = static_cast<unsigned char>(bytes[i]);
      has_carry_ = true;
    }
  }

 private:
  unsigned char carry_ = 0;
  bool has_carry_ = false;
};

}  // namespace quelvox
