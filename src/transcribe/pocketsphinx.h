#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transcribe/speech_engine.h"

namespace quelvox {

// The PocketSphinx engine (US English acoustic model, language model and dictionary from the
// system's pocketsphinx-en-us package), in full-transcription mode.

struct PocketSphinxOptions {
  // The model directory (holding "en-us/", "en-us.lm.bin" and "cmudict-en-us.dict"); "" means the
  // one the build found.
  std::string model_dir;
  // The longest utterance: speech that runs on without a pause (as under music) is cut here, so
  // the engine's search never holds more than this much audio.
  double max_utterance_seconds = 30;
};

// A decoder over the model of `options`. Utterances end at silence (or at the length limit), and
// the words of each are read when it ends, so memory stays bounded on a long stream. Fails with
// "the local provider recognises English only (language <q>); use another provider for it" for a
// language other than "", "en" or "en-*" (any case), and with "cannot load the PocketSphinx
// model from <dir>: <why>. Check that the pocketsphinx-en-us package is installed." when a model
// file is missing or the engine refuses it.
Result<std::unique_ptr<SpeechDecoder>> NewPocketSphinxDecoder(std::string_view language,
                                                              const PocketSphinxOptions& options = {});

// The word a PocketSphinx segment stands for: nullopt for silence and filler markers ("<s>",
// "</s>", "<sil>", "[NOISE]", anything in <> or []), else the word without an alternate-
// pronunciation suffix ("read(2)" -> "read").
std::optional<std::string> pocketSphinxWord(std::string_view segment);

}  // namespace quelvox
