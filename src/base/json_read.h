#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelvox {

// Member readers for decoding answers leniently: the member is found with FindMember (exact key,
// else ignoring ASCII case), a missing or null member leaves `out` unchanged (an optional stays
// empty), and a member of another type fails with "field "<key>" must be a <string|number|
// boolean>". `obj` must be an object.
Status ReadMember(const nlohmann::json& obj, std::string_view key, std::string& out);
Status ReadMember(const nlohmann::json& obj, std::string_view key, double& out);
Status ReadMember(const nlohmann::json& obj, std::string_view key, bool& out);
Status ReadMember(const nlohmann::json& obj, std::string_view key, std::optional<std::string>& out);
Status ReadMember(const nlohmann::json& obj, std::string_view key, std::optional<double>& out);

}  // namespace quelvox
