/*
 * Reads typed members out of a parsed object, with each overload pairing a type test with a target
 * type. Plain targets go through readPlain and optional ones through readInto, and both rely on
 * member() to look up and check the value. The test runs before the conversion, so get() is not
 * called on a value of the wrong kind.
 */
#include "base/json_read.h"

#include <fmt/format.h>

#include "base/json.h"

namespace quelvox {

namespace {

// The member of `obj` checked by `is`, or nullptr when it is missing or null.
template <class Check>
Result<const nlohmann::json*> member(const nlohmann::json& obj, std::string_view key, Check is,
                                     std::string_view kind) {
  const nlohmann::json* v = FindMember(obj, key);
  // A missing or null member is a success that holds nullptr, so callers test the Result first and
  // the pointer second.
  if (v == nullptr || v->is_null()) return nullptr;
  if (!is(*v)) return Fail(fmt::format("field \"{}\" must be a {}", key, kind));
  return v;
}

// For optional targets: converts to the type inside the optional, and the assignment then makes it
// non-empty.
template <class T, class Check>
Status readInto(const nlohmann::json& obj, std::string_view key, Check is, std::string_view kind, T& out) {
  auto v = member(obj, key, is, kind);
  if (!v) return Fail(v.error());
  if (*v != nullptr) out = (*v)->template get<typename T::value_type>();
  return {};
}

// Same steps as readInto, but T is itself the type to convert to.
template <class T, class Check>
Status readPlain(const nlohmann::json& obj, std::string_view key, Check is, std::string_view kind, T& out) {
  auto v = member(obj, key, is, kind);
  if (!v) return Fail(v.error());
  if (*v != nullptr) out = (*v)->template get<T>();
  return {};
}

bool isString(const nlohmann::json& v) { return v.is_string(); }
// True for integers as well as floats, so a member written as 3 is read as 3.0.
bool isNumber(const nlohmann::json& v) { return v.is_number(); }
bool isBool(const nlohmann::json& v) { return v.is_boolean(); }

}  // namespace

Status ReadMember(const nlohmann::json& obj, std::string_view key, std::string& out) {
  return readPlain(obj, key, isString, "string", out);
}

Status ReadMember(const nlohmann::json& obj, std::string_view key, double& out) {
  return readPlain(obj, key, isNumber, "number", out);
}

Status ReadMember(const nlohmann::json& obj, std::string_view key, bool& out) {
  return readPlain(obj, key, isBool, "boolean", out);
}

Status ReadMember(const nlohmann::json& obj, std::string_view key, std::optional<std::string>& out) {
  return readInto(obj, key, isString, "string", out);
}

Status ReadMember(const nlohmann::json& obj, std::string_view key, std::optional<double>& out) {
  return readInto(obj, key, isNumber, "number", out);
}

}  // namespace quelvox
