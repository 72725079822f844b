#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "progress/reporter.h"
#include "run/env.h"
#include "run/outputs.h"

namespace quelvox {

// What one file's pipeline produced.
struct PipelineResult {
  std::string output;  // absolute (eventPath)
  int words_muted = 0;
  std::vector<Word> flagged;  // each with its effect attached
  std::string ai_status;      // "disabled", "completed" or "fallback"
  std::string ai_error;
  double duration = 0;  // seconds covered by the transcript
  StageTimings timings;
  int fallbacks = 0;             // instrumental words rendered as "mute"
  std::vector<int> used_pieces;  // instrumental pieces spliced in
  std::string instrumental_reason;
  bool skipped = false;  // `output` was up to date: nothing was transcribed or rendered
};

// Takes one input from its words to its clean output, one named stage after another: check the
// output side (checkWritableTarget, and checkReviewPage with --review; their errors come back
// before any work is done), leave an up-to-date output alone (isUpToDate: the result is marked
// skipped), look up the cache, obtain the words from the source, detect (with the AI review
// when enabled) and attach the effect, prepare instrumental pieces, render, and report the instrumental
// outcome. Errors of the limiter, the provider, the review and the context come back unchanged so that the
// batch classifier can read them; a failed render is wrapped as "audio processing failed: ...". Cache
// problems never fail the file. Only the provider source reads or writes the cache. A rendered
// output is recorded (recordOutput) for the next run's skip decision.
Result<PipelineResult> runPipeline(const Context& ctx, const PipelineEnv& env, const std::string& input,
                                   int index, bool single_file, const OutputPlan& plan);

// `path` made absolute, as every path in an event is, so that a reader in another folder finds the
// file; as given when the working folder cannot be read.
std::string eventPath(const std::string& path);

// The error's full text was already shown on a line of its own (a single file's "→ ERROR:" line),
// so the run's final "Error:" line gives only the first line of its message: a tool's quoted
// output is shown once.
struct ShownAbove : ErrorPayload {};

// `err` marked ShownAbove when `reporter` writes text lines; unchanged under --json (the JSON
// error event is for a program, and the final line then still gives the whole message).
Error markShown(const Reporter& reporter, Error err);

// runPipeline for a single-file run, between the file's start and done/error events. Returns the
// file's error, marked by markShown.
Status processSingleFile(const Context& ctx, const PipelineEnv& env, const std::string& input, int index,
                         const OutputPlan& plan);

}  // namespace quelvox
