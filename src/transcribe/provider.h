#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "net/retry.h"
#include "transcribe/local_engine.h"
#include "transcribe/upload.h"
#include "transcribe/word.h"

namespace quelvox {

// The transcription providers, in one table: the only place that lists them. Everything that
// depends on the provider (validation, key lookup, the setup menu, completion, the call itself)
// reads its row.

// What a transcriber needs for one file.
struct TranscribeRequest {
  std::string input;  // the audio file
  std::string api_key;
  std::string language;  // "" means "en"
  bool no_preprocess = false;
  bool use_flac = false;
  std::string backend_base_url;                      // the backend provider's base URL
  LocalSettings local;                               // the local provider's engine
  std::function<void(const std::string&)> progress;  // status texts while it works; may be empty
  // The share of the audio sent (0..1) while a provider uploads it, or decoded by the local
  // provider; may be empty.
  std::function<void(double)> upload_fraction;
  std::optional<UploadLimits> limits;  // bounds of the upload; nullopt: the provider's own
  // The clock of the polling providers' waits and the retry helper's seams; unset members are
  // the real ones (tests set them).
  RetrySeams seams;
};

// Transcribes one file; fails as the provider's function documents. Keeps no state between calls,
// so several files may be transcribed at once.
using Transcriber = Result<TranscriptionResult> (*)(const Context&, const TranscribeRequest&);

struct Provider {
  std::string_view name;               // "openai", "assemblyai", "elevenlabs", "quelvox", "local"
  std::string_view setup_label;        // the setup dialogue's key prompt: "OpenAI API key", ...; "" for local
  std::string CLIConfig::*key;         // the configuration field holding its API key; nullptr: needs none
  std::string_view key_variable;       // "OPENAI_API_KEY", "ASSEMBLY_API_KEY", ...; "" for local
  std::string_view base_url_variable;  // "OPENAI_BASE_URL", ... ("QUELVOX_API_BASE_URL" for quelvox)
  Transcriber transcribe;
  int setup_choice;              // what the user types to pick it in the setup menu; 1 is the default
  std::string_view setup_title;  // its line in the setup menu: "OpenAI Whisper", ...
  bool remote = true;            // calls a service: the request limiter admits each transcription

  bool needs_key() const { return key != nullptr; }
};

// Every provider, in the order openai, assemblyai, elevenlabs, quelvox, local. The rows live for
// the whole process.
std::span<const Provider> Providers();

// The row named `name` (exact, case-sensitive), or nullptr when there is none.
const Provider* FindProvider(std::string_view name);

// Transcribes `request` with `provider` and repairs the answer's word times (RepairWordTimes,
// transcribe/word.h): the one way a provider's answer reaches the run. Fails as the provider's
// transcriber does.
Result<TranscriptionResult> TranscribeWithProvider(const Provider& provider, const Context& ctx,
                                                   const TranscribeRequest& request);

// The names in table order, separated by ", ": "openai, assemblyai, elevenlabs, quelvox, local".
std::string ProviderNames();

}  // namespace quelvox
