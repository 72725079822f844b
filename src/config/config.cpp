#include "config/config.h"

#include <cctype>
#include <charconv>

#include "base/env.h"
#include "base/strings.h"
#include "config/settings.h"

namespace quelvox {

namespace {

// A number in the whole of `text` with an optional leading sign; nullopt otherwise (including
// overflow).
template <class T>
std::optional<T> parseNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Sets the setting's field of `c` from `text`: strings as is, booleans with parseBool, numbers
// when they parse (otherwise the field stays as it is). Word lists have no text form.
void setFromText(CLIConfig& c, const SettingField& field, std::string_view text) {
  std::visit(
      [&](auto member) {
        auto& v = c.*member;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          v = std::string(text);
        } else if constexpr (std::is_same_v<T, bool>) {
          v = parseBool(text);
        } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, double>) {
          if (auto n = parseNumber<T>(text)) v = *n;
        }
      },
      field);
}

// Copies the field from `over` to `r` when it is set there (booleans only switch on, numbers
// count as set when not 0, texts and lists when not empty).
void takeIfSet(CLIConfig& r, const CLIConfig& over, const SettingField& field) {
  std::visit(
      [&](auto member) {
        const auto& v = over.*member;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>) {
          if (!v.empty()) r.*member = v;
        } else if constexpr (std::is_same_v<T, bool>) {
          if (v) r.*member = true;
        } else {
          if (v != 0) r.*member = v;
        }
      },
      field);
}

}  // namespace

CLIConfig DefaultConfig() {
  CLIConfig c;
  for (const Setting& s : Settings()) {
    if (!s.default_value.empty()) setFromText(c, s.field, s.default_value);
  }
  return c;
}

CLIConfig Merge(const CLIConfig& base, const std::optional<CLIConfig>& over) {
  CLIConfig r = base;
  if (!over) return r;
  for (const Setting& s : Settings()) takeIfSet(r, *over, s.field);
  return r;
}

bool parseBool(std::string_view text) {
  std::string lower(TrimSpace(text));
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower == "1" || lower == "yes" || lower == "true";
}

CLIConfig LoadEnv() {
  CLIConfig c;
  for (const Setting& s : Settings()) {
    if (s.env.empty()) continue;
    if (std::string v = GetEnv(s.env); !v.empty()) setFromText(c, s.field, v);
  }
  return c;
}

CLIConfig flagConfig(const FlagValues& flags) {
  CLIConfig c;
  for (const Setting& s : Settings()) {
    if (s.flag.empty()) continue;
    if (auto it = flags.find(std::string(s.flag)); it != flags.end()) setFromText(c, s.field, it->second);
  }
  return c;
}

}  // namespace quelvox
