#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "run/env.h"

namespace quelvox {

// Largest transcript file the transcript mode reads.
inline constexpr std::int64_t kMaxTranscriptBytes = 20971520;

// Transcribes and reviews every input and reports what would be muted; writes no audio and no
// cache. Each file's failure is reported as its error event and the run succeeds, except that a
// review page (--review) that could not be written fails the run with code 1.
Status runDryRun(const Context& ctx, const PipelineEnv& env, const std::vector<std::string>& inputs);

// The words of a transcript file (a JSON array of words, or an object whose "words" holds one),
// sorted by start (stable). Fails when the file is missing, not a regular file ("--transcript
// <path>: not a regular file"), over kMaxTranscriptBytes, not such JSON, or holds a word with a
// negative start or a start after its end.
Result<std::vector<Word>> loadTranscriptWords(const std::string& path);

// Detects on a given transcript: with dry run, reports the flagged words; otherwise renders the
// one input as a single-file run that never transcribes and never touches the cache. Every
// failure ends with code 1.
Status runTranscriptFile(const Context& ctx, const CLIConfig& cfg, const std::string& input,
                         const std::string& transcript_path, const ProfanityDetector& detector);

}  // namespace quelvox
