#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "run/pipeline.h"

namespace quelvox {

// Runs the pipeline on every input with at most Concurrency files in flight, started in input
// order, each in its own thread. An authentication failure cancels the shared context, so no
// further file starts. Writes one done, skipped or error event per started file, then
// batch_complete and the text summary. A skipped file (an up-to-date output) is no failure. Returns success
// when no file failed, else code 2 ("transcription auth failure ...") after an authentication failure or code
// 5 ("batch completed with N/M files failed ...").
Status processBatch(const Context& ctx, const PipelineEnv& env, const std::vector<std::string>& inputs,
                    const OutputPlan& plan);

}  // namespace quelvox
