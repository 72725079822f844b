#pragma once

#include <string>
#include <vector>

#include "run/env.h"
#include "words/word.h"

namespace quelvox {

// The skip decision of a run: a planned output that quelvox made from the same input content
// with the same render settings is left alone, and nothing is transcribed or rendered for it.

// The digest of what a render of `covered` makes in the run's format: the format's row (name,
// codec, bitrate, rate) and, for each covered word, its text, times, effect and padded window,
// so that a change of effect, format, padding or covered words changes the key.
std::string renderKey(const CLIConfig& cfg, const std::vector<Word>& covered);

// Whether an output of this run may later be found up to date: its words come from the provider
// (transcript cache and detection can tell the covered words without a transcription), and its
// effect needs no instrumental pieces, whose source can change from run to run.
bool reusableRender(const PipelineEnv& env);

// Whether `output` is the up-to-date clean copy of `input`: never with --overwrite,
// --force-transcribe or --review, nor for a render that is not reusable. Otherwise the output's record
// (cache/output_record.h) must still match the file, name the input's present content, and hold
// the render key of the words that the cached detection covers under this run's settings.
// Without a cached detection that this run may reuse, the output is not up to date. Reads files,
// never fails; why a recorded output is rendered again is logged under --verbose.
bool isUpToDate(const PipelineEnv& env, const std::string& input, const std::string& output);

// Records, after a render, that `output` was made from `input` covering `covered`; a render that
// is not reusable is recorded with no key, so only the naming of literal suffixes uses it. A
// record that cannot be written costs a render next time: it is logged under --verbose.
void recordOutput(const PipelineEnv& env, const std::string& input, const std::string& output,
                  const std::vector<Word>& covered, bool reusable);

// Whether the file at `output` is a copy quelvox made from `input` and nobody changed since.
bool madeFrom(const std::string& output, const std::string& input);

}  // namespace quelvox
