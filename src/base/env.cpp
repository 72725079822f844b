/*
 * Reads environment variables as owned strings and derives the home and temporary directories from
 * them, each with a fallback.
 */
#include "base/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace quelvox {

std::optional<std::string> LookupEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string GetEnv(std::string_view name) { return LookupEnv(name).value_or(""); }

Result<std::string> HomeDir() {
  if (auto h = GetEnv("HOME"); !h.empty()) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return Fail("cannot determine home directory");
}

std::string TempDirPath() {
  std::string dir = GetEnv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

}  // namespace quelvox
