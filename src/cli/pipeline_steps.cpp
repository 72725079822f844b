/*
 * Carries the run's configuration into the detection stage and the transcript cache. An entry is
 * looked up by input, list paths, bad-words hash and confidence threshold, and savePipelineCache
 * stores those same values, so a setting added to one side must be added to the other. AI settings
 * stay out of the lookup: canReuseCachedDetection checks them afterwards, so an entry whose
 * detection is refused can still supply its words.
 */
#include "cli/pipeline_steps.h"

#include "cache/cache.h"
#include "cache/fingerprint.h"

namespace quelvox {

Result<Review> runReview(const Context& ctx, const CLIConfig& cfg, const std::vector<Word>& words,
                         const ProfanityDetector& detector, Reporter& reporter, int index, const std::string& path) {
  ReviewSettings settings;
  settings.confidence_threshold = cfg.confidence_threshold;
  settings.effect = cfg.effect;
  settings.ai_review_enabled = cfg.ai_review_enabled;
  settings.ai_base_url = cfg.ai_base_url;
  settings.ai_model = cfg.ai_model;
  settings.ai_instructions = cfg.ai_instructions;
  settings.ai_api_key = cfg.ai_api_key;
  return reviewDetection(ctx, settings, words, detector, reporter, index, path);
}

std::optional<CacheEntry> readPipelineCache(const CLIConfig& cfg, const ProfanityDetector& detector,
                                            const std::string& input) {
  return LoadCacheWithHash(input, cfg.profanity_list_path, cfg.allowlist_path, DetectorBadWordsHash(&detector),
                           cfg.confidence_threshold);
}

bool canReuseCachedDetection(const std::optional<CacheEntry>& entry, const CLIConfig& cfg) {
  if (!entry || !entry->detection_done) return false;
  // Detection modes never mix: without the AI review an "ai" entry is refused, and with it a
  // "database" entry is. An "ai" entry must also match the hash of URL, model and instructions and
  // be "completed", so one saved as "fallback" is reviewed again.
  if (!cfg.ai_review_enabled) return entry->detection_mode != "ai";
  return entry->detection_mode == "ai" &&
         entry->ai_config_hash == AIConfigHash(cfg.ai_base_url, cfg.ai_model, cfg.ai_instructions) &&
         entry->ai_status == "completed";
}

void savePipelineCache(const CLIConfig& cfg, const ProfanityDetector& detector, const std::string& input,
                       const std::vector<Word>& words, const std::vector<Word>* flagged, const std::string& ai_status,
                       const std::string& upload_id, const std::string& upload_scope) {
  CacheEntry entry;
  entry.input_path = input;
  entry.words = words;
  if (flagged) entry.flagged = *flagged;
  entry.profanity = cfg.profanity_list_path;
  entry.allowlist = cfg.allowlist_path;
  entry.confidence_threshold = cfg.confidence_threshold;
  entry.bad_words_hash = DetectorBadWordsHash(&detector);
  // A null pointer means that detection has not run, while a pointer to an empty vector records a
  // finished detection that found nothing and may be reused.
  entry.detection_done = flagged != nullptr;
  entry.detection_mode = cfg.ai_review_enabled ? "ai" : "database";
  if (cfg.ai_review_enabled) entry.ai_config_hash = AIConfigHash(cfg.ai_base_url, cfg.ai_model, cfg.ai_instructions);
  if (flagged) entry.ai_status = ai_status;
  entry.instrumental_upload_id = upload_id;
  entry.instrumental_upload_scope = upload_scope;
  // A cache that cannot be written only costs a new transcription next time.
  (void)SaveCache(std::move(entry));
}

}  // namespace quelvox
