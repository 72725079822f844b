#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transcribe/speech_engine.h"

namespace quelvox {

// The whisper.cpp engine: any ggml whisper model, run on the CPU.

// Whether this build links whisper.cpp. Without it, NewWhisperDecoder always fails.
bool WhisperAvailable();

struct WhisperOptions {
  std::string model_path;  // a ggml whisper model file
  int threads = 1;         // CPU threads of one decoder; below 1 counts as 1
  // The audio held before whisper decodes it; the last sixth of it is decoded again with what
  // follows. Memory grows with it, not with the stream.
  double held_seconds = 120;
  // Word times from DTW over the model's alignment heads instead of whisper's timestamp tokens.
  bool dtw = true;
};

// A decoder over the model of `options`. It holds at most a few of whisper's 30-second windows:
// once enough audio is in, whisper decodes it, the words of the segments that end well before the
// held audio's end are final, and the rest of the audio is kept for the next decode. Words carry
// their times (see `dtw`) and the mean probability of their tokens, without the punctuation around
// them ("damn," -> "damn"). Bracketed notes ("[Music]", "(laughs)"), pure punctuation and words
// over audio below -60 dBFS are dropped. Feed and Finish fail, and stop within a window, once the
// context given to WatchCancel is done.
//
// `language` "" means "en"; "en-US" counts as "en". Fails with "the whisper model <path> does not
// know language <q>" for a language whisper has no code for, or an English-only model asked for
// another; with "cannot load the whisper model <path>: no such file" or "...: not a ggml whisper
// model".
Result<std::unique_ptr<SpeechDecoder>> NewWhisperDecoder(std::string_view language,
                                                         const WhisperOptions& options);

}  // namespace quelvox
