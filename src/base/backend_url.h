#pragma once

#include <string_view>

namespace quelvox {

// The backend's built-in base URL, used when no configuration layer sets one
// (QUELVOX_API_BASE_URL or the config file's quelvox_api_base_url override it). Kept here, at the
// bottom, so that the configuration and the network code share the one value.
inline constexpr std::string_view kDefaultQuelvoxAPIBaseURL = "https://api.quelvox.com";

}  // namespace quelvox
