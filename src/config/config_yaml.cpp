#include "config/config_yaml.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <variant>

#include "base/gofmt.h"

namespace quelvox {

namespace {

using Field = std::variant<std::string CLIConfig::*, bool CLIConfig::*, int CLIConfig::*, double CLIConfig::*,
                           std::vector<std::string> CLIConfig::*>;

struct FileKey {
  const char* name;
  Field field;
};

// The keys of config.yaml in the order they are written.
const FileKey kFileKeys[] = {
    {"provider", &CLIConfig::provider},
    {"openai_api_key", &CLIConfig::openai_api_key},
    {"assemblyai_api_key", &CLIConfig::assemblyai_api_key},
    {"elevenlabs_api_key", &CLIConfig::elevenlabs_api_key},
    {"quelvox_api_key", &CLIConfig::quelvox_api_key},
    {"quelvox_api_base_url", &CLIConfig::quelvox_api_base_url},
    {"format", &CLIConfig::output_format},
    {"effect", &CLIConfig::effect},
    {"profanity_list", &CLIConfig::profanity_list_path},
    {"bad_words", &CLIConfig::bad_words},
    {"allowlist", &CLIConfig::allowlist_path},
    {"no_preprocess", &CLIConfig::no_preprocess},
    {"language", &CLIConfig::language},
    {"confidence_threshold", &CLIConfig::confidence_threshold},
    {"rate_limit_rpm", &CLIConfig::rate_limit_rpm},
    {"output_dir", &CLIConfig::output_dir},
    {"recursive", &CLIConfig::recursive},
    {"concurrency", &CLIConfig::concurrency},
    {"force_transcribe", &CLIConfig::force_transcribe},
    {"use_flac_intermediate", &CLIConfig::use_flac_intermediate},
};

Error valueError(const YAML::Node& node, const char* key, const char* expected) {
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

Status readWords(const YAML::Node& node, const char* key, std::vector<std::string>& out) {
  if (!node.IsSequence()) return Fail(valueError(node, key, "a list of words"));
  std::vector<std::string> words;
  for (const YAML::Node& item : node) {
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

Status readValue(const YAML::Node& node, const FileKey& key, CLIConfig& cfg) {
  if (node.IsNull()) return {};
  return std::visit(
      [&](auto member) -> Status {
        using T = std::remove_reference_t<decltype(cfg.*member)>;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return readWords(node, key.name, cfg.*member);
        } else {
          auto v = scalarAs<T>(node);
          if (!v) {
            const char* expected = std::is_same_v<T, std::string> ? "a text"
                                   : std::is_same_v<T, bool>      ? "true or false"
                                   : std::is_same_v<T, int>       ? "an integer"
                                                                  : "a number";
            return Fail(valueError(node, key.name, expected));
          }
          cfg.*member = *v;
          return {};
        }
      },
      key.field);
}

const FileKey* findKey(const std::string& name) {
  for (const FileKey& k : kFileKeys) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

// yaml-cpp reads .nan and .inf but not the text a C++ stream writes for them.
std::string yamlFloat(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return FormatG(v);
}

void emitValue(YAML::Emitter& out, const CLIConfig& cfg, const Field& field) {
  std::visit(
      [&](auto member) {
        const auto& v = cfg.*member;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          if (v.empty()) out << YAML::Flow;
          out << YAML::BeginSeq;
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
  if (!root.IsMap())
    return Fail(fmt::format("line {}: expected a mapping of settings", root.Mark().line + 1));
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    const FileKey* key = findKey(entry.first.Scalar());
    if (!key) continue;
    if (auto st = readValue(entry.second, *key, cfg); !st) return Fail(st.error());
  }
  return cfg;
}

Result<std::string> EncodeConfigYAML(const CLIConfig& cfg) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const FileKey& key : kFileKeys) {
    out << YAML::Key << key.name << YAML::Value;
    emitValue(out, cfg, key.field);
  }
  out << YAML::EndMap;
  if (!out.good()) return Fail(out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

}  // namespace quelvox
