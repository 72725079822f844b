#include "cli/pipeline_steps.h"

namespace quelvox {

Result<Review> runReview(const Context&, const CLIConfig& cfg, std::vector<Word>& words,
                         const ProfanityDetector& detector, Reporter&, int, const std::string&) {
  Review review;
  review.flagged = detector.Detect(words, cfg.confidence_threshold);
  for (auto& w : review.flagged) w.action = cfg.effect;
  review.status = "disabled";
  return review;
}

std::optional<CacheEntry> readPipelineCache(const CLIConfig&, const ProfanityDetector&, const std::string&) {
  return std::nullopt;
}

bool canReuseCachedDetection(const std::optional<CacheEntry>& entry, const CLIConfig& cfg) {
  if (!entry || !entry->detection_done) return false;
  if (!cfg.ai_review_enabled) return entry->detection_mode != "ai";
  return false;
}

void savePipelineCache(const CLIConfig&, const ProfanityDetector&, const std::string&, const std::vector<Word>&,
                       const std::vector<Word>*, const std::string&, const std::string&, const std::string&) {}

}  // namespace quelvox
