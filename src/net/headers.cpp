/*
 * Keeps HTTP header fields as an ordered list of pairs and compares names without regard to case.
 * Add allows repeated names, of which Get returns the first and Values all, while Set leaves a
 * single one.
 */
#include <strings.h>

#include <algorithm>

#include "net/http.h"

namespace quelvox {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  // Views need no terminating null, so equal sizes are checked first and bound the comparison.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Set(std::string name, std::string value) {
  // Remove must read `name` before it is moved; the new field goes to the end.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return SameName(f.first, name); });
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (SameName(n, name)) return v;
  }
  return "";
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (SameName(n, name)) out.push_back(v);
  }
  return out;
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return SameName(f.first, name); });
}

}  // namespace quelvox
