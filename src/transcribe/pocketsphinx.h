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

// A decoder over the model in `model_dir` (holding "en-us/", "en-us.lm.bin" and
// "cmudict-en-us.dict"); "" means the directory the build found. Utterances end at silence, and
// the words of each are read when it ends, so memory stays bounded on a long stream. Fails with
// "the local provider recognises English only (language <q>); use another provider for it" for a
// language other than "", "en" or "en-*" (any case), and with "cannot load the PocketSphinx
// model from <dir>: <why>. Check that the pocketsphinx-en-us package is installed." when a model
// file is missing or the engine refuses it.
Result<std::unique_ptr<SpeechDecoder>> NewPocketSphinxDecoder(std::string_view language,
                                                              const std::string& model_dir = "");

// The word a PocketSphinx segment stands for: nullopt for silence and filler markers ("<s>",
// "</s>", "<sil>", "[NOISE]", anything in <> or []), else the word without an alternate-
// pronunciation suffix ("read(2)" -> "read").
std::optional<std::string> pocketSphinxWord(std::string_view segment);

}  // namespace quelvox
