#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/inputs.h"
#include "config/config.h"
#include "detect/profanity_detector.h"
#include "net/rate_limiter.h"
#include "progress/reporter.h"
#include "transcribe/word.h"

namespace quelvox {

// What one file's pipeline produced.
struct PipelineResult {
  std::string output;
  int words_muted = 0;
  std::vector<Word> flagged;  // each with action = the configured effect
  std::string ai_status;      // "disabled", "completed" or "fallback"
  std::string ai_error;
  double duration = 0;        // seconds covered by the transcript
  StageTimings timings;
};

// Everything a file's pipeline shares with the rest of the run. All references outlive the run.
struct PipelineEnv {
  const CLIConfig& cfg;
  const ProfanityDetector& detector;
  RateLimiter& limiter;
  const std::string& api_key;
  Reporter& reporter;
};

// Takes one input from its transcript to its clean output: cache, transcription (after the rate
// limiter admits it), detection and review, cache update, render, and the stage events. Errors of
// the limiter, the provider, the review and the context come back unchanged so that the batch
// classifier can read them; a failed render is wrapped as "audio processing failed: ...". Cache
// problems never fail the file.
Result<PipelineResult> runPipeline(const Context& ctx, const PipelineEnv& env, const std::string& input, int index,
                                   bool single_file, const OutputPlan& plan);

// runPipeline for a single-file run, between the file's start and done/error events. Returns the
// file's error unchanged.
Status processSingleFile(const Context& ctx, const PipelineEnv& env, const std::string& input, int index,
                         const OutputPlan& plan);

// Transcribes through the provider named `provider`. `progress` receives the status texts a
// provider reports while it works. Fails with "unknown transcription provider: <quoted>" for an
// unknown name, and with the provider's error otherwise.
Result<TranscriptionResult> transcribeFile(const Context& ctx, const std::string& provider, const std::string& input,
                                           const std::string& api_key, bool no_preprocess,
                                           const std::string& base_url, const std::string& language, bool use_flac,
                                           const std::function<void(const std::string&)>& progress);

// The transcript that the transcript mode hands to the pipeline: while set, the pipeline uses
// these words instead of the cache and the provider. Process-wide; set and cleared by that mode.
void SetPreloadedTranscript(std::optional<std::vector<Word>> words);

}  // namespace quelvox
