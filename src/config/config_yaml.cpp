/*
 * Turns the text of a YAML config file into a CLIConfig and back, with the settings table deciding
 * which keys count, which field each one fills and the order they are written in. Reading parses
 * the text, checks that quoted values are closed, then converts each known entry by the type of
 * its field; the first failure ends it and the partly filled record is dropped. Writing walks the
 * same table, so a key that can be read is also written.
 */
#include "config/config_yaml.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <variant>

#include "base/gofmt.h"
#include "config/settings.h"

namespace quelvox {

namespace {

// yaml-cpp counts lines from 0, hence the + 1. Callers must deal with null nodes first, since one
// would be shown here as a mapping.
Error valueError(const YAML::Node& node, std::string_view key, const char* expected) {
  std::string shown =
      node.IsScalar() ? Quote(node.Scalar()) : std::string(node.IsSequence() ? "a list" : "a mapping");
  return Error(fmt::format("line {}: {}: expected {}, got {}", node.Mark().line + 1, key, expected, shown));
}

// Converts a scalar with yaml-cpp's rules; nullopt when it is not a scalar or does not convert.
template <class T>
std::optional<T> scalarAs(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// Collects into a local list first, so `out` keeps its old content when an item turns out to be a
// list or a mapping.
Status readWords(const YAML::Node& node, std::string_view key, std::vector<std::string>& out) {
  if (!node.IsSequence()) return Fail(valueError(node, key, "a list of words"));
  std::vector<std::string> words;
  for (const YAML::Node& item : node) {
    // An item left blank or written as ~ becomes an empty word, not an error.
    if (item.IsNull()) {
      words.emplace_back();
    } else if (item.IsScalar()) {
      words.push_back(item.Scalar());
    } else {
      return Fail(valueError(item, key, "a word"));
    }
  }
  out = std::move(words);
  return {};
}

// The type of the field's member pointer picks the conversion: for an int field, 12 is stored
// while abc fails with "expected an integer".
Status readValue(const YAML::Node& node, const Setting& key, CLIConfig& cfg) {
  if (node.IsNull()) return {};
  return std::visit(
      [&](auto member) -> Status {
        using T = std::remove_reference_t<decltype(cfg.*member)>;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return readWords(node, key.file_key, cfg.*member);
        } else {
          auto v = scalarAs<T>(node);
          if (!v) {
            const char* expected = std::is_same_v<T, std::string> ? "a text"
                                   : std::is_same_v<T, bool>      ? "true or false"
                                   : std::is_same_v<T, int>       ? "an integer"
                                                                  : "a number";
            return Fail(valueError(node, key.file_key, expected));
          }
          cfg.*member = *v;
          return {};
        }
      },
      key.field);
}

const Setting* findKey(const std::string& name) {
  for (const Setting& s : Settings()) {
    // Settings that never live in the file have an empty file_key; without this test an empty key
    // in the YAML would match the first of them.
    if (!s.file_key.empty() && name == s.file_key) return &s;
  }
  return nullptr;
}

// yaml-cpp reads .nan and .inf but not the text a C++ stream writes for them.
std::string yamlFloat(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return FormatG(v);
}

void emitValue(YAML::Emitter& out, const CLIConfig& cfg, const SettingField& field) {
  std::visit(
      [&](auto member) {
        const auto& v = cfg.*member;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // Flow style writes an empty list as [].
          if (v.empty()) out << YAML::Flow;
          out << YAML::BeginSeq;
          // Quoted, the word ~ reads back as text; plain, it would be a null and come back as an
          // empty word.
          for (const std::string& w : v) out << YAML::DoubleQuoted << w;
          out << YAML::EndSeq;
        } else if constexpr (std::is_same_v<T, std::string>) {
          out << YAML::DoubleQuoted << v;
        } else if constexpr (std::is_same_v<T, double>) {
          out << yamlFloat(v);
        } else {
          out << v;
        }
      },
      field);
}

// Whether the quoted scalar whose opening quote stands at `pos` is closed before the text ends.
// yaml-cpp lets a quote left open run to the end of the document, swallowing the keys after it.
bool quoteClosed(std::string_view text, size_t pos) {
  const char q = text[pos];
  for (size_t i = pos + 1; i < text.size(); ++i) {
    // A backslash escapes the next character inside double quotes, so both are stepped over: in
    // "a\"b" the middle quote does not close the value.
    if (q == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == q) {
      // Inside single quotes a doubled quote stands for one literal quote: in 'it''s' the pair at
      // offsets 3 and 4 is skipped and the quote at offset 6 closes the value.
      if (q == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
        continue;
      }
      return true;
    }
  }
  return false;
}

// Fails for the first quoted scalar in `node` whose quote is never closed.
Status checkQuotes(const YAML::Node& node, std::string_view text) {
  if (node.IsScalar()) {
    size_t pos = node.Mark().pos;
    // Only a scalar whose mark stands on a quote character is examined; the bound test comes first
    // because quoteClosed reads text[pos] unchecked.
    if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'') && !quoteClosed(text, pos)) {
      return Fail(fmt::format("line {}, column {}: unterminated quoted value", node.Mark().line + 1,
                              node.Mark().column + 1));
    }
  }
  if (node.IsSequence()) {
    for (const YAML::Node& item : node) {
      if (auto s = checkQuotes(item, text); !s) return s;
    }
  }
  // Keys are checked as well as values, unknown ones included, since an open quote anywhere may
  // have swallowed a known key.
  if (node.IsMap()) {
    for (const auto& entry : node) {
      if (auto s = checkQuotes(entry.first, text); !s) return s;
      if (auto s = checkQuotes(entry.second, text); !s) return s;
    }
  }
  return {};
}

}  // namespace

Result<CLIConfig> ParseConfigYAML(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  CLIConfig cfg;
  if (!root.IsDefined() || root.IsNull()) return cfg;
  // Runs before the mapping test, so that a text that is just one open quote is reported as
  // unterminated and not as a missing mapping.
  if (auto s = checkQuotes(root, text); !s) return Fail(s.error());
  if (!root.IsMap())
    return Fail(fmt::format("line {}: expected a mapping of settings", root.Mark().line + 1));
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    const Setting* key = findKey(entry.first.Scalar());
    if (!key) continue;
    if (auto st = readValue(entry.second, *key, cfg); !st) return Fail(st.error());
  }
  return cfg;
}

Result<std::string> EncodeConfigYAML(const CLIConfig& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const Setting& key : Settings()) {
    // Command-line and environment-only settings, such as dry_run and ai_api_key, are left out and
    // so never reach the file.
    if (key.file_key.empty()) continue;
    out << YAML::Key << std::string(key.file_key) << YAML::Value;
    emitValue(out, cfg, key.field);
  }
  out << YAML::EndMap;
  // The emitter stays in its failed state after an error, so one test at the end covers every
  // write above.
  if (!out.good()) return Fail(out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace quelvox
