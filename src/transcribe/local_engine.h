#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "transcribe/speech_engine.h"

namespace quelvox {

// Which offline engine the local provider runs, and with what model and threads.

// The run's settings for the local provider.
struct LocalSettings {
  std::string engine;   // "whisper", "pocketsphinx"; "" picks whisper when a model is found
  std::string model;    // a ggml whisper model; "" searches the data directories
  int threads = 0;      // whisper's threads per file; 0 gives the cores the batch leaves free
  int concurrency = 1;  // files transcribed at once
};

// The local settings of `cfg` (local_engine, local_model, local_threads, concurrency).
LocalSettings LocalSettingsOf(const CLIConfig& cfg);

// The folders searched for a whisper model, in order: $XDG_DATA_HOME (default ~/.local/share),
// then each of $XDG_DATA_DIRS (default /usr/local/share:/usr/share), each with "quelvox/models".
std::vector<std::string> WhisperModelDirs();

// The first "ggml-*.bin" file, in name order, of the first folder of WhisperModelDirs that has
// one; "" when none has.
std::string FindWhisperModel();

// The threads a whisper decoder gets: `threads` when set, else the cores this process may use
// shared among `concurrency` files, at least 1 and at most 8.
int WhisperThreads(int threads, int concurrency);

// The engine chosen from `settings`, with the name logged under --verbose.
struct LocalEngine {
  SpeechEngine engine;
  std::string name;   // "whisper" or "pocketsphinx"
  std::string model;  // the whisper model, "" for pocketsphinx
  int threads = 1;
  std::string note;  // a one-line note for the user, "" when there is nothing to say
};

// Chooses the engine:
//   engine "pocketsphinx"                 -> PocketSphinx
//   engine "whisper" or "", with a model  -> whisper (the model given, else FindWhisperModel's)
//   engine "", no model or no whisper     -> PocketSphinx, with a note on how to get whisper
// Fails for engine "whisper" without a model ("no whisper model found in <dirs>; ...") or in a
// build without whisper, and for an unknown engine name.
Result<LocalEngine> ChooseLocalEngine(const LocalSettings& settings);

}  // namespace quelvox
