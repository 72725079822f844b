#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "ai/review.h"
#include "cache/cache_entry.h"
#include "config/config.h"
#include "detect/profanity_detector.h"
#include "progress/reporter.h"
#include "transcribe/word.h"

namespace quelvox {

// The outcome of the detection stage: flagged words, review status and review error.
using Review = ReviewResult;

// The detection stage of every mode that detects: the bad-words detector, and the AI review when
// enabled. Fails only when the context ended during the review. The transcript itself is left
// unmarked, so a cached transcript carries no actions into a later detection with another list.
Result<Review> runReview(const Context& ctx, const CLIConfig& cfg, const std::vector<Word>& words,
                         const ProfanityDetector& detector, Reporter& reporter, int index, const std::string& path);

// The entry cached for `input` under the run's settings, or nullopt.
std::optional<CacheEntry> readPipelineCache(const CLIConfig& cfg, const ProfanityDetector& detector,
                                            const std::string& input);

// Whether the entry's detection may be reused under the run's AI settings.
bool canReuseCachedDetection(const std::optional<CacheEntry>& entry, const CLIConfig& cfg);

// Saves the transcript (and, when `flagged` is given, the detection) of `input`. Failures are
// ignored: a cache problem only costs a new transcription next time.
void savePipelineCache(const CLIConfig& cfg, const ProfanityDetector& detector, const std::string& input,
                       const std::vector<Word>& words, const std::vector<Word>* flagged, const std::string& ai_status,
                       const std::string& upload_id, const std::string& upload_scope);

}  // namespace quelvox
