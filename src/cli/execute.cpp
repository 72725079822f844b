#include "cli/execute.h"

#include <cstdio>

namespace quelvox {

int Execute(int, char**) {
  std::fputs("quelvox\n", stdout);
  return 0;
}

}  // namespace quelvox
