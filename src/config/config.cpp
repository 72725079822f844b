#include "config/config.h"

#include <cctype>
#include <charconv>

#include "base/env.h"
#include "base/strings.h"

namespace quelvox {

namespace {

void takeString(std::string& dst, const std::string& src) {
  if (!src.empty()) dst = src;
}

void takeFlag(bool& dst, bool src) {
  if (src) dst = true;
}

template <class T>
void takeNumber(T& dst, T src) {
  if (src != 0) dst = src;
}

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

void envString(std::string& dst, std::string_view name) { takeString(dst, GetEnv(name)); }

void envBool(bool& dst, std::string_view name) {
  if (auto v = GetEnv(name); !v.empty()) dst = parseBool(v);
}

template <class T>
void envNumber(T& dst, std::string_view name) {
  if (auto v = parseNumber<T>(GetEnv(name))) dst = *v;
}

}  // namespace

CLIConfig DefaultConfig() {
  CLIConfig c;
  c.provider = "elevenlabs";
  c.output_format = "mp3";
  c.effect = "mute";
  c.language = "en";
  c.concurrency = 1;
  c.confidence_threshold = 0;
  c.rate_limit_rpm = 50;
  c.output_dir = ".";
  c.force_transcribe = false;
  c.quelvox_api_base_url = std::string(kDefaultQuelvoxAPIBaseURL);
  return c;
}

CLIConfig Merge(const CLIConfig& base, const std::optional<CLIConfig>& over) {
  CLIConfig r = base;
  if (!over) return r;
  const CLIConfig& o = *over;
  takeString(r.provider, o.provider);
  takeString(r.openai_api_key, o.openai_api_key);
  takeString(r.assemblyai_api_key, o.assemblyai_api_key);
  takeString(r.elevenlabs_api_key, o.elevenlabs_api_key);
  takeString(r.quelvox_api_key, o.quelvox_api_key);
  takeString(r.quelvox_api_base_url, o.quelvox_api_base_url);
  takeString(r.output_format, o.output_format);
  takeString(r.effect, o.effect);
  takeString(r.profanity_list_path, o.profanity_list_path);
  takeString(r.bad_words_file, o.bad_words_file);
  takeString(r.allowlist_path, o.allowlist_path);
  takeString(r.language, o.language);
  takeString(r.output_dir, o.output_dir);
  takeString(r.output, o.output);
  takeString(r.ai_base_url, o.ai_base_url);
  takeString(r.ai_model, o.ai_model);
  takeString(r.ai_instructions, o.ai_instructions);
  takeString(r.ai_api_key, o.ai_api_key);
  if (!o.bad_words.empty()) r.bad_words = o.bad_words;
  takeNumber(r.confidence_threshold, o.confidence_threshold);
  takeNumber(r.rate_limit_rpm, o.rate_limit_rpm);
  takeNumber(r.concurrency, o.concurrency);
  takeFlag(r.no_preprocess, o.no_preprocess);
  takeFlag(r.recursive, o.recursive);
  takeFlag(r.dry_run, o.dry_run);
  takeFlag(r.verbose, o.verbose);
  takeFlag(r.json, o.json);
  takeFlag(r.force_transcribe, o.force_transcribe);
  takeFlag(r.use_flac_intermediate, o.use_flac_intermediate);
  takeFlag(r.ai_review_enabled, o.ai_review_enabled);
  return r;
}

bool parseBool(std::string_view text) {
  std::string lower(TrimSpace(text));
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower == "1" || lower == "yes" || lower == "true";
}

CLIConfig LoadEnv() {
  CLIConfig c;
  envString(c.openai_api_key, "OPENAI_API_KEY");
  envString(c.assemblyai_api_key, "ASSEMBLY_API_KEY");
  envString(c.elevenlabs_api_key, "ELEVENLABS_API_KEY");
  envString(c.quelvox_api_key, "QUELVOX_API_KEY");
  envString(c.quelvox_api_base_url, "QUELVOX_API_BASE_URL");
  envString(c.provider, "QUELVOX_PROVIDER");
  envString(c.output_format, "QUELVOX_FORMAT");
  envString(c.effect, "QUELVOX_EFFECT");
  envBool(c.no_preprocess, "QUELVOX_NO_PREPROCESS");
  envString(c.language, "QUELVOX_LANGUAGE");
  envNumber(c.concurrency, "QUELVOX_CONCURRENCY");
  envNumber(c.rate_limit_rpm, "QUELVOX_RATE_LIMIT_RPM");
  envNumber(c.confidence_threshold, "QUELVOX_CONFIDENCE_THRESHOLD");
  envBool(c.force_transcribe, "QUELVOX_FORCE_TRANSCRIBE");
  envBool(c.use_flac_intermediate, "QUELVOX_USE_FLAC");
  envString(c.ai_base_url, "QUELVOX_AI_BASE_URL");
  envString(c.ai_model, "QUELVOX_AI_MODEL");
  envString(c.ai_instructions, "QUELVOX_AI_INSTRUCTIONS");
  envString(c.ai_api_key, "QUELVOX_AI_API_KEY");
  return c;
}

CLIConfig flagConfig(const CleanFlagValues& f) {
  CLIConfig c;
  if (f.format) c.output_format = *f.format;
  if (f.effect) c.effect = *f.effect;
  if (f.provider) c.provider = *f.provider;
  if (f.profanity_list) c.profanity_list_path = *f.profanity_list;
  if (f.badwords_file) c.bad_words_file = *f.badwords_file;
  if (f.allowlist) c.allowlist_path = *f.allowlist;
  if (f.no_preprocess) c.no_preprocess = *f.no_preprocess;
  if (f.language) c.language = *f.language;
  if (f.dry_run) c.dry_run = *f.dry_run;
  if (f.confidence_threshold) c.confidence_threshold = *f.confidence_threshold;
  if (f.rate_limit_rpm) c.rate_limit_rpm = *f.rate_limit_rpm;
  if (f.output_dir) c.output_dir = *f.output_dir;
  if (f.recursive) c.recursive = *f.recursive;
  if (f.concurrency) c.concurrency = *f.concurrency;
  if (f.output) c.output = *f.output;
  if (f.force_transcribe) c.force_transcribe = *f.force_transcribe;
  if (f.ai_review) c.ai_review_enabled = *f.ai_review;
  return c;
}

}  // namespace quelvox
