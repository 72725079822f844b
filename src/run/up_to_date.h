#pragma once

#include <string>
#include <vector>

#include "run/env.h"
#include "words/word.h"

namespace quelvox {

// The skip decision of a run: a planned output that quelvox made from the same input content
// with the same render settings is left alone, and nothing is transcribed or rendered for it.

// Digests that an output's record keeps (cache/output_record.h). The settings key: the format's
// row (name, codec, bitrate, rate), the effect and its padding. The render key: the settings key
// and, for each covered word, its text, times, effect and padded window. The detection key: what
// decides the covered words of an input (the provider and language, the lists with their
// contents, the threshold, the AI review and its settings).
std::string settingsKey(const CLIConfig& cfg);
std::string renderKey(const CLIConfig& cfg, const std::vector<Word>& covered);
std::string detectionKey(const PipelineEnv& env);

// Whether an output of this run may later be found up to date: its words come from the provider
// (transcript cache and detection can tell the covered words without a transcription), and its
// effect needs no instrumental pieces, whose source can change from run to run.
bool reusableRender(const PipelineEnv& env);

// Whether `output` is the up-to-date clean copy of `input`: never with --overwrite,
// --force-transcribe or --review, nor for a render that is not reusable. Otherwise the output's
// record must still match the file, name the input's present content and hold this run's
// settings key. When the cache holds a detection of the input that this run may reuse, the words
// it covers must give the recorded render key; without one (the cache was cleared, or another
// song of the same name took its entry) the detection key must be the recorded one. Reads files,
// never fails; why a recorded output is rendered again is logged under --verbose.
bool isUpToDate(const PipelineEnv& env, const std::string& input, const std::string& output);

// Records, after a render, that `output` was made from `input` covering `covered`, with the
// three keys when `reusable`, else with none (only the naming of literal suffixes uses it then).
// A record that cannot be written costs a render next time: it is logged under --verbose.
void recordOutput(const PipelineEnv& env, const std::string& input, const std::string& output,
                  const std::vector<Word>& covered, bool reusable);

// Whether the file at `output` is a copy quelvox made from `input` and nobody changed since.
bool madeFrom(const std::string& output, const std::string& input);

}  // namespace quelvox
