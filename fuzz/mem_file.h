#pragma once

// A file in memory with a path, for fuzzing loaders that take a path: the input is written to one
// memfd and the loader opens "/proc/self/fd/<n>", as it would open the user's file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace quelvox::fuzz {

inline const std::string& MemFilePath(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("quelvox-fuzz", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) {
    std::abort();
  }
  return path;
}

}  // namespace quelvox::fuzz
