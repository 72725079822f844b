#pragma once

#include <string>
#include <string_view>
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

// The first line of every review page the program writes. A file that starts with it is a page
// that a later --review may replace; any other file at the page's path is the user's.
inline constexpr std::string_view kReviewPageMarker = "<!-- quelvox review page -->\n";

// Checks, before any work, that the review page `page` may be written for `input`, with the
// clean copy going to `output` ("" in a run that writes none). Fails with "--review page <quoted>
// would overwrite the input file", "... would overwrite the output <quoted output>", "... would
// overwrite a file that is not a quelvox review page" (one that does not start with
// kReviewPageMarker), or an error of checkWritableTarget (run/outputs.h).
Status checkReviewPage(const std::string& page, const std::string& input, const std::string& output);

// Writes the review page that --review asks for (cfg.review_path; nothing happens when it is
// empty): the waveform of `input` from one decode by cfg.ffmpeg_path, its transcript `words` and
// the `flagged` words with their actions, after kReviewPageMarker. The page replaces an existing
// file of that name as a whole, never half-written. In text mode a line names the page; in JSON
// mode the review_page event does, with its absolute path. Fails with
// "cannot write review page <quoted path>: <cause>" when the decode or the write fails.
Status writeReviewPage(const Context& ctx, const CLIConfig& cfg, Reporter& reporter, const std::string& input,
                       const std::vector<Word>& words, const std::vector<Word>& flagged);

}  // namespace quelvox
