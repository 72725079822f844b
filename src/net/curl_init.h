#pragma once

namespace quelvox {

// Initialises libcurl once for the whole process (thread-safe; later calls do nothing). Every
// user of libcurl calls it before creating a handle. libcurl is never cleaned up: handles may
// live until exit.
void EnsureCurlInit();

}  // namespace quelvox
