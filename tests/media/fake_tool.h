#pragma once

#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace quelvox::testing {

// Writes an executable shell script `name` into `dir` and returns its path. Stands in for a tool
// when a test needs a failure that the real one cannot be made to produce on demand.
inline std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Write(name, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

}  // namespace quelvox::testing
