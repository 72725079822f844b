#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "detect/profanity_detector.h"
#include "net/rate_limiter.h"
#include "progress/reporter.h"
#include "run/outputs.h"
#include "transcribe/word.h"

namespace quelvox {

// Where the words of a file come from.
enum class WordOrigin {
  kProvider,        // the cache, or the configured provider
  kTranscriptFile,  // a transcript the user gave: detected, never cached
  kWordsFile,       // timed words with their actions: rendered as given
};

struct WordSource {
  WordOrigin origin = WordOrigin::kProvider;
  std::vector<Word> words;  // the given words (transcript and words file)
};

// What one file's pipeline produced.
struct PipelineResult {
  std::string output;
  int words_muted = 0;
  std::vector<Word> flagged;  // each with its effect attached
  std::string ai_status;      // "disabled", "completed" or "fallback"
  std::string ai_error;
  double duration = 0;  // seconds covered by the transcript
  StageTimings timings;
  int fallbacks = 0;             // instrumental words rendered as "mute"
  std::vector<int> used_pieces;  // instrumental pieces spliced in
  std::string instrumental_reason;
};

// Everything a file's pipeline shares with the rest of the run. All references outlive the run.
struct PipelineEnv {
  const CLIConfig& cfg;
  const ProfanityDetector& detector;
  RateLimiter& limiter;
  const std::string& api_key;
  Reporter& reporter;
  const WordSource& source;
};

// The word source of a normal run: the cache or the provider.
const WordSource& ProviderWords();

// Takes one input from its words to its clean output, one named stage after another: look up the
// cache, obtain the words from the source, detect (with the AI review when enabled) and attach
// the effect, prepare instrumental pieces, render, and report the instrumental outcome. Errors of
// the limiter, the provider, the review and the context come back unchanged so that the batch
// classifier can read them; a failed render is wrapped as "audio processing failed: ...". Cache
// problems never fail the file. Only the provider source reads or writes the cache.
Result<PipelineResult> runPipeline(const Context& ctx, const PipelineEnv& env, const std::string& input,
                                   int index, bool single_file, const OutputPlan& plan);

// The error's full text was already shown on a line of its own (a single file's "→ ERROR:" line),
// so the run's final "Error:" line gives only the first line of its message: a tool's quoted
// output is shown once.
struct ShownAbove : ErrorPayload {};

// `err` marked ShownAbove when `reporter` writes text lines; unchanged under --json (the JSON
// error event is for a program, and the final line then still gives the whole message).
Error markShown(const Reporter& reporter, Error err);

// runPipeline for a single-file run, between the file's start and done/error events. Returns the
// file's error, marked by markShown.
Status processSingleFile(const Context& ctx, const PipelineEnv& env, const std::string& input, int index,
                         const OutputPlan& plan);

// Waits until the run's request limiter admits one transcription by the configured provider; an
// offline provider is admitted at once. Fails as RateLimiter::Wait does.
Status admitTranscription(const Context& ctx, const PipelineEnv& env);

// Transcribes `input` through the configured provider. `progress` receives the status texts a
// provider reports while it works, `upload_fraction` (may be empty) the share of the audio sent
// while it is uploaded. Fails with "unknown transcription provider: <quoted>" for an
// unknown name, with "transcription provider <quoted> returned text but no word timings, ..." for
// an answer with text and no words, and with the provider's error otherwise.
Result<TranscriptionResult> transcribeFile(const Context& ctx, const CLIConfig& cfg, const std::string& input,
                                           const std::string& api_key, bool no_preprocess,
                                           const std::function<void(const std::string&)>& progress,
                                           const std::function<void(double)>& upload_fraction = {});

}  // namespace quelvox
