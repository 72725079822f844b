/*
 * Runs libcurl's global setup under a once flag, so concurrent first callers wait for it.
 */
#include "net/curl_init.h"

#include <curl/curl.h>

#include <mutex>

namespace quelvox {

void EnsureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace quelvox
