#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "transcribe/local_engine.h"
#include "transcribe/speech_engine.h"
#include "transcribe/word.h"

namespace quelvox {

// The offline provider (provider value "local"): no API key, no network. ffmpeg decodes the
// input's first audio stream to 16 kHz mono s16 on its standard output, and the samples stream
// into one decoder of `engine` as they arrive (the file is never held whole in memory; nothing is
// written to disk). The decoder is made before ffmpeg starts, so a language or model it cannot
// serve fails at once, with the engine's own message. The no-preprocess and use-FLAC settings do
// not apply: the decoder always takes ffmpeg's 16 kHz samples, and nothing is uploaded.
//
// The result has Provider "local", the words in spoken order with the decoder's times and
// confidences, and Text the words joined by single spaces; Raw stays empty. A file without speech
// gives no words and no error. An input sampled below 16 kHz is transcribed all the same, after a
// "warning: " line through the diagnostics channel that recognition is poor below 16 kHz.
//
// Fails with "error preprocessing: <why>. Check that ffmpeg is installed and the input file is a
// supported audio format." when ffmpeg cannot be found or fails, where <why> is "the input has no
// audio stream" for such a file, else "error decoding audio for transcription: <run error>\nFFmpeg
// output: <ffmpeg's error lines>"; with "error transcribing audio: <why>" when the decoder fails.
// When `ctx` ends, decoding stops, ffmpeg is killed and the context's error (Cancelled) is returned.
//
// `decoded`, when set, is told the share of the input decoded so far (0..1, rising, against the
// length ffprobe reports), and 1 once the decode succeeded; without a known length it is never
// called.
Result<TranscriptionResult> TranscribeAudioLocally(const Context& ctx, const std::string& input_path,
                                                   const std::string& language, const SpeechEngine& engine,
                                                   const std::function<void(double)>& decoded = {});

// TranscribeAudioLocally with the engine ChooseLocalEngine picks from `settings`. Its note, if
// any, goes through the diagnostics channel once per process; the choice is logged under
// --verbose. Fails with ChooseLocalEngine's error.
Result<TranscriptionResult> TranscribeAudioLocally(const Context& ctx, const std::string& input_path,
                                                   const std::string& language, const LocalSettings& settings,
                                                   const std::function<void(double)>& decoded = {});

// TranscribeAudioLocally with the PocketSphinx engine.
Result<TranscriptionResult> TranscribeAudioLocally(const Context& ctx, const std::string& input_path,
                                                   const std::string& language,
                                                   const std::function<void(double)>& decoded = {});

}  // namespace quelvox
