#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "progress/reporter.h"
#include "words/word.h"

namespace quelvox {

// The name of the words file the review page of `input` downloads: "song.mp3" gives
// "song.words.json".
std::string reviewWordsFileName(const std::string& input);

// Writes the review page that --review asks for (cfg.review_path; nothing happens when it is
// empty): the waveform of `input` from one decode by cfg.ffmpeg_path, its transcript `words` and
// the `flagged` words with their actions. The page replaces an existing file of that name as a
// whole, never half-written. In text mode a line names the page; in JSON mode the review_page
// event does, with its absolute path. Fails with
// "cannot write review page <quoted path>: <cause>" when the decode or the write fails.
Status writeReviewPage(const Context& ctx, const CLIConfig& cfg, Reporter& reporter, const std::string& input,
                       const std::vector<Word>& words, const std::vector<Word>& flagged);

}  // namespace quelvox
