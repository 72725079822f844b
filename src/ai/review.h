#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ai/analysis.h"
#include "base/context.h"
#include "base/error.h"
#include "detect/profanity_detector.h"
#include "net/http.h"
#include "net/retry.h"
#include "progress/reporter.h"
#include "words/word.h"

namespace quelvox {

// What the detection stage needs from the run's configuration.
struct ReviewSettings {
  double confidence_threshold = 0;
  bool ai_review_enabled = false;
  std::string ai_base_url;
  std::string ai_model;
  std::string ai_instructions;
  std::string ai_api_key;
  // How long one AI review may take before the stage falls back to the database matches.
  std::chrono::nanoseconds ai_deadline = std::chrono::seconds(120);
  // The client of the chat call; null means the process-wide default client.
  const HttpClient* client = nullptr;
  // Where the chat call's retry waits and reports; unset members are the real ones.
  RetrySeams retry;
};

// The outcome of the detection stage.
struct ReviewResult {
  std::vector<Word> flagged;  // copies of transcript words, marked flagged (AI: ai_reason set)
  std::string status;         // "disabled", "completed" or "fallback"
  std::string error;          // why the review fell back; empty otherwise
};

// The detection stage of every mode that detects: runs the detector on copies of `words`, and with
// AI review on reports the "ai_review" stage and asks the chat model, whose ranges (less the
// allowlisted ones) then replace the database matches. Any failure of the review, including its
// deadline, gives status "fallback" with the database matches and boundedAIError of the failure.
// Fails only when `ctx` itself ended during the review, with the context's error.
Result<ReviewResult> reviewDetection(const Context& ctx, const ReviewSettings& settings,
                                     const std::vector<Word>& words, const ProfanityDetector& detector,
                                     Reporter& reporter, int index, const std::string& path);

// The sorted transcript indexes of the flagged words: each flagged word takes the first transcript
// word not yet taken with equal text, start, end and confidence; one without a match adds nothing.
std::vector<int> databaseCandidateIndexes(const std::vector<Word>& words, const std::vector<Word>& flagged);

// The ranges whose words, joined by single spaces and normalised, are not allowlisted.
std::vector<FlaggedRange> removeAllowlistedRanges(const std::vector<Word>& words,
                                                  const std::vector<FlaggedRange>& ranges,
                                                  const ProfanityDetector& detector);

// Copies of the transcript words inside the ranges, in index order, marked flagged, with
// ai_reason the range's reason (several different reasons of one word joined by "; " in range
// order). Indexes outside the transcript are skipped.
std::vector<Word> mapAIRanges(const std::vector<Word>& words, const std::vector<FlaggedRange>& ranges);

// The words whose normalised text is not allowlisted, in order.
std::vector<Word> removeAllowlisted(const std::vector<Word>& words, const ProfanityDetector& detector);

// The error's message trimmed of white space, cut to its first 400 bytes plus "…" when longer.
std::string boundedAIError(const Error& err);

}  // namespace quelvox
