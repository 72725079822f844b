/*
 * Holds the table that ties each setting's field to its file key, environment variable, flag,
 * default text and optional check. Code elsewhere walks the table through Settings() to fill and
 * merge configuration records. ValidateLayer walks it here to test one layer at a time, while it
 * is still known where a value came from. The check functions look at a whole record but read just
 * their own field, and they count on ValidateLayer to skip fields that are not set.
 */
#include "config/settings.h"

#include <fmt/format.h>

#include "base/backend_url.h"
#include "base/gofmt.h"
#include "words/effect.h"
#include "words/output_format.h"

namespace quelvox {
namespace {

// The parsed effect is thrown away; only whether it parses matters, and the parser's own error
// becomes the message.
Status checkEffect(const CLIConfig& c) {
  if (auto e = ParseEffect(c.effect); !e) return Fail(e.error());
  return {};
}

// A null lookup result means the name is unknown. The valid names in the message come from
// OutputFormatNames, so no list has to be kept up to date here.
Status checkFormat(const CLIConfig& c) {
  if (FindOutputFormat(c.output_format) != nullptr) return {};
  return Fail(fmt::format("unknown output format {}; valid formats: {}", Quote(c.output_format),
                          OutputFormatNames()));
}

// Leaves the syntax to ParsePadding, so the check and the parser cannot disagree about what is
// valid.
Status checkPadding(const CLIConfig& c) {
  if (auto p = ParsePadding(c.pad_ms); !p) return Fail(p.error());
  return {};
}

Status checkThreshold(const CLIConfig& c) {
  double v = c.confidence_threshold;
  // Both ends are allowed. Written as a test for the good range, it also refuses NaN, for which
  // both comparisons are false.
  if (v >= 0 && v <= 1) return {};
  return Fail(fmt::format("invalid confidence threshold {}: must be between 0 and 1", FormatG(v)));
}

Status checkLocalEngine(const CLIConfig& c) {
  // The match is exact, so "Whisper" is refused. The empty text, which leaves the choice open,
  // does not get here because ValidateLayer skips unset fields.
  if (c.local_engine == "whisper" || c.local_engine == "pocketsphinx") return {};
  return Fail(
      fmt::format("unknown local engine {}; valid engines: whisper, pocketsphinx", Quote(c.local_engine)));
}

Status checkLocalThreads(const CLIConfig& c) {
  // 1 and 256 pass while -1 and 257 are refused. A 0 counts as not set and is skipped before this
  // check.
  if (c.local_threads >= 1 && c.local_threads <= 256) return {};
  return Fail(fmt::format("invalid local threads {}: must be between 1 and 256", c.local_threads));
}

using C = CLIConfig;

// In the order of CLIConfig's fields; config.yaml is written in this order.
const Setting kSettings[] = {
    {&C::provider, "provider", "QUELVOX_PROVIDER", "provider", "elevenlabs"},
    {&C::openai_api_key, "openai_api_key", "OPENAI_API_KEY", "", ""},
    {&C::assemblyai_api_key, "assemblyai_api_key", "ASSEMBLY_API_KEY", "", ""},
    {&C::elevenlabs_api_key, "elevenlabs_api_key", "ELEVENLABS_API_KEY", "", ""},
    {&C::quelvox_api_key, "quelvox_api_key", "QUELVOX_API_KEY", "", ""},
    {&C::quelvox_api_base_url, "quelvox_api_base_url", "QUELVOX_API_BASE_URL", "", kDefaultQuelvoxAPIBaseURL},
    {&C::output_format, "format", "QUELVOX_FORMAT", "format", kDefaultOutputFormat, checkFormat},
    {&C::effect, "effect", "QUELVOX_EFFECT", "effect", "mute", checkEffect},
    {&C::pad_ms, "pad_ms", "QUELVOX_PAD_MS", "pad-ms", "", checkPadding},
    {&C::profanity_list_path, "profanity_list", "", "profanity-list", ""},
    {&C::bad_words, "bad_words", "", "", ""},
    {&C::bad_words_file, "", "", "badwords-file", ""},
    {&C::allowlist_path, "allowlist", "", "allowlist", ""},
    {&C::no_preprocess, "no_preprocess", "QUELVOX_NO_PREPROCESS", "no-preprocess", ""},
    {&C::language, "language", "QUELVOX_LANGUAGE", "language", "en"},
    {&C::local_engine, "local_engine", "QUELVOX_LOCAL_ENGINE", "local-engine", "", checkLocalEngine},
    {&C::local_model, "local_model", "QUELVOX_LOCAL_MODEL", "local-model", ""},
    {&C::local_threads, "local_threads", "QUELVOX_LOCAL_THREADS", "local-threads", "", checkLocalThreads},
    {&C::dry_run, "", "", "dry-run", ""},
    {&C::verbose, "", "", "", ""},
    {&C::confidence_threshold, "confidence_threshold", "QUELVOX_CONFIDENCE_THRESHOLD", "confidence-threshold",
     "", checkThreshold},
    {&C::rate_limit_rpm, "rate_limit_rpm", "QUELVOX_RATE_LIMIT_RPM", "rate-limit-rpm", "50"},
    {&C::output_dir, "output_dir", "", "output-dir", "."},
    {&C::recursive, "recursive", "", "recursive", ""},
    {&C::concurrency, "concurrency", "QUELVOX_CONCURRENCY", "concurrency", "1"},
    {&C::json, "", "", "", ""},
    {&C::output, "", "", "output", ""},
    {&C::force_transcribe, "force_transcribe", "QUELVOX_FORCE_TRANSCRIBE", "force-transcribe", ""},
    {&C::use_flac_intermediate, "use_flac_intermediate", "QUELVOX_USE_FLAC", "", ""},
    {&C::ai_review_enabled, "", "", "ai-review", ""},
    {&C::ai_base_url, "", "QUELVOX_AI_BASE_URL", "", ""},
    {&C::ai_model, "", "QUELVOX_AI_MODEL", "", ""},
    {&C::ai_instructions, "", "QUELVOX_AI_INSTRUCTIONS", "", ""},
    {&C::ai_api_key, "", "QUELVOX_AI_API_KEY", "", ""},
};

// Whether the setting's field holds a non-zero value in `c`.
bool isSet(const CLIConfig& c, const SettingField& field) {
  // Must keep the same idea of "set" as takeIfSet in config.cpp, so that the values checked are
  // the ones Merge would copy. The visit picks the branch from the field's type at compile time.
  return std::visit(
      [&](auto member) -> bool {
        const auto& v = c.*member;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>) {
          return !v.empty();
        } else if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else {
          // Negative numbers count as set: -1 is checked, 0 is not.
          return v != 0;
        }
      },
      field);
}

}  // namespace

// The span refers to the static table itself, so it stays valid for the whole run and nothing is
// copied.
std::span<const Setting> Settings() { return kSettings; }

Status ValidateLayer(const CLIConfig& layer, Layer kind, std::string_view source) {
  for (const Setting& s : kSettings) {
    // Rows that leave out the last column have a null validate and accept every value.
    if (!s.validate || !isSet(layer, s.field)) continue;
    // Each check receives this layer alone, not the merged configuration, so a bad value is
    // reported even if a later layer would replace it.
    Status st = s.validate(layer);
    if (st) continue;
    std::string msg = st.error().message();
    // For 300 threads from the environment the message becomes "QUELVOX_LOCAL_THREADS: invalid
    // local threads 300: must be between 1 and 256". Values from flags get no prefix.
    if (kind == Layer::kEnvironment) msg = fmt::format("{}: {}", s.env, msg);
    if (kind == Layer::kFile) msg = fmt::format("{}: {}: {}", source, s.file_key, msg);
    // Stops at the first bad value in table order: with both format and effect wrong, only format
    // is reported, since its row comes first.
    return Fail(ExitError(1, msg));
  }
  return {};
}

}  // namespace quelvox
