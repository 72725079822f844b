#pragma once

#include <string>
#include <string_view>

namespace quelvox {

// The long help texts of the commands. `backend_url` is the backend's default base URL, named in
// the root text's environment section.
std::string RootLongHelp(std::string_view backend_url);
std::string CleanLongHelp();
std::string SetupLongHelp();
std::string ExitCodesLongHelp();

}  // namespace quelvox
