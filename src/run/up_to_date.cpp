/*
 * Decides whether a planned output can be left alone, by comparing digests kept in its record with
 * digests computed from the present settings, detector and cache. recordOutput stores the keys
 * after a render and isUpToDate computes them again on a later run, so both must use the same key
 * functions. The checks go from the input's content to the settings and then to the covered words,
 * and a mismatch in a record logs its reason and ends the check.
 */
#include "run/up_to_date.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "cache/cache.h"
#include "cache/fingerprint.h"
#include "cache/output_record.h"
#include "effects/window.h"
#include "run/stages.h"
#include "words/output_format.h"

namespace quelvox {
namespace {

// The words the cached detection covers under this run's effect, as the render would get them;
// nothing without a detection this run may reuse.
std::optional<std::vector<Word>> cachedCovered(const PipelineEnv& env, const std::string& input) {
  const CLIConfig& cfg = env.cfg;
  auto entry = LoadCacheWithHash(input, cfg.profanity_list_path, cfg.allowlist_path,
                                 DetectorBadWordsHash(&env.detector), cfg.confidence_threshold,
                                 DetectorAllowlistHash(&env.detector));
  // Nothing here differs from an empty list: nullopt sends isUpToDate on to the detection key,
  // while an empty list means a detection that covers no word.
  if (!entry || !detectionReusable(*entry, cfg)) return std::nullopt;
  std::vector<Word> covered = std::move(entry->flagged);
  // WindowForWord(w) is given only the word, so the effect must be attached before the filter
  // below.
  AttachEffect(covered, EffectOfAction(cfg.effect));
  // Left in, a word without a window would enter the render key with -1 edges and change the
  // digest.
  std::erase_if(covered, [](const Word& w) { return !WindowForWord(w); });
  return covered;
}

void notReused(const std::string& output, std::string_view why) {
  VerboseLine(fmt::format("[outputs] {} is rendered again: {}", Quote(output), why));
}

}  // namespace

std::string settingsKey(const CLIConfig& cfg) {
  const OutputFormat& format = OutputFormatOf(cfg.output_format);
  const Effect effect = EffectOfAction(cfg.effect);
  // The window of a word from 10 s to 11 s shows the padding this run gives the effect.
  auto probe = WindowForWord(effect, 10, 11);
  // The probe puts the padding into the key even when no word is covered: with 0.1 s on each side
  // it would give 9.9 and 11.1. An effect without a window gives -1 twice.
  Json key = Json::array({format.name, format.codec, format.bitrate, format.sample_rate, EffectName(effect),
                          probe ? probe->start : -1, probe ? probe->end : -1});
  return Sha256Hex(EncodeJSON(key));
}

std::string renderKey(const CLIConfig& cfg, const std::vector<Word>& covered) {
  Json key = Json::array({settingsKey(cfg)});
  // Order counts, so the same words in another order give another key. With no words the key is
  // still a digest, never the empty string that marks a record without keys.
  for (const Word& w : covered) {
    auto window = WindowForWord(w);
    key.push_back(Json::array({w.word, w.start, w.end, EffectName(w.effect()), window ? window->start : -1,
                               window ? window->end : -1}));
  }
  return Sha256Hex(EncodeJSON(key));
}

std::string detectionKey(const PipelineEnv& env) {
  const CLIConfig& cfg = env.cfg;
  // With the review off its settings stay out of the key, so changing the model then does not
  // outdate an output.
  std::string ai =
      cfg.ai_review_enabled ? AIConfigHash(cfg.ai_base_url, cfg.ai_model, cfg.ai_instructions) : "";
  Json key = Json::array({cfg.provider, cfg.language, cfg.profanity_list_path, cfg.allowlist_path,
                          DetectorBadWordsHash(&env.detector), DetectorAllowlistHash(&env.detector),
                          cfg.confidence_threshold, ai});
  return Sha256Hex(EncodeJSON(key));
}

bool reusableRender(const PipelineEnv& env) {
  return env.source.origin == WordOrigin::kProvider && !env.cfg.instrumental_pieces &&
         EffectOfAction(env.cfg.effect) != Effect::kInstrumental;
}

bool isUpToDate(const PipelineEnv& env, const std::string& input, const std::string& output) {
  const CLIConfig& cfg = env.cfg;
  // A review page is asked for this run's detection, so the run goes through.
  if (cfg.overwrite || cfg.force_transcribe || !cfg.review_path.empty() || !reusableRender(env)) return false;
  auto record = LoadOutputRecord(output);
  if (!record) return false;
  auto input_hash = FileHash(input);
  // An input that cannot be hashed counts as changed.
  if (!input_hash || *input_hash != record->input_hash) {
    notReused(output, "its input changed");
    return false;
  }
  // An empty render key belongs to a render recorded as not reusable. The render key contains the
  // settings key too; testing the latter first tells a new effect or format apart from changed
  // words.
  if (record->render_key.empty() || record->settings_key != settingsKey(cfg)) {
    notReused(output, "the render settings changed");
    return false;
  }
  // A reusable cached detection decides alone: equal words keep the output even if the detection
  // key differs.
  if (auto covered = cachedCovered(env, input)) {
    if (renderKey(cfg, *covered) == record->render_key) return true;
    notReused(output, "the covered words changed");
    return false;
  }
  if (record->detection_key == detectionKey(env)) return true;
  notReused(output, "the detection settings changed");
  return false;
}

void recordOutput(const PipelineEnv& env, const std::string& input, const std::string& output,
                  const std::vector<Word>& covered, bool reusable) {
  OutputRecord record;
  record.output = output;
  record.input = input;
  if (reusable) {
    record.render_key = renderKey(env.cfg, covered);
    record.settings_key = settingsKey(env.cfg);
    record.detection_key = detectionKey(env);
  }
  if (Status saved = SaveOutputRecord(std::move(record)); !saved) {
    VerboseLine(fmt::format("[outputs] {} is not recorded: {}", Quote(output), saved.error().message()));
  }
}

bool madeFrom(const std::string& output, const std::string& input) {
  auto record = LoadOutputRecord(output);
  // Compares path text, not content, and needs no keys, so it also works for renders that are not
  // reusable.
  return record && record->input == AbsolutePath(input).value_or(input);
}

}  // namespace quelvox
