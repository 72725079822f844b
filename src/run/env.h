#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "detect/profanity_detector.h"
#include "net/rate_limiter.h"
#include "progress/reporter.h"
#include "transcribe/word.h"

namespace quelvox {

// What every file of a run shares, whatever the mode: where its words come from, the run's
// settings and services, and the way to a transcription.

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

// Waits until the run's request limiter admits one transcription by the configured provider; an
// offline provider is admitted at once. Fails as RateLimiter::Wait does.
Status admitTranscription(const Context& ctx, const PipelineEnv& env);

// Transcribes `input` through the configured provider (TranscribeWithProvider: the words come
// with repaired times). `progress` receives the status texts a provider reports while it works,
// `upload_fraction` (may be empty) the share of the audio sent while it is uploaded. Fails with
// "unknown transcription provider: <quoted>" for an unknown name, with "transcription provider
// <quoted> returned text but no word timings, ..." for an answer with text and no usable words,
// and with the provider's error otherwise.
Result<TranscriptionResult> transcribeFile(const Context& ctx, const CLIConfig& cfg, const std::string& input,
                                           const std::string& api_key, bool no_preprocess,
                                           const std::function<void(const std::string&)>& progress,
                                           const std::function<void(double)>& upload_fraction = {});

}  // namespace quelvox
