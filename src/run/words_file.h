#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "words/word.h"

namespace quelvox {

// The entries of a words file's text: a JSON array of {word,start,end,action,confidence} objects.
// Pure decoding (timings and actions are checked by the mode). Fails with the JSON error, "not a
// JSON array" or "entry <i>: <why>".
Result<std::vector<Word>> decodeWordsFile(const std::string& text);

// Renders one input from a JSON array of {word,start,end,action,confidence}: no transcription,
// detection, cache or rate limiter. Each word keeps its own action unless `effect_override` (an
// --effect typed on the command line) is given: an effect name in any case ("BEEP" is "beep"), or
// "mute" when empty. `input` is the absolute path of the one input file; the output, format,
// suffix, pieces, verbose and JSON settings come from `cfg`. Errors: code 1 for a missing or
// directory input and for output and render failures; code 4 for an unreadable, invalid or empty
// words file, for one that is not a regular file ("--words-file <path>: not a regular file"), and
// for an action that names no effect: "invalid words file <path>: entry <i> (<word>): unknown
// effect <action>; valid effects: ...". Ending `ctx` stops the render.
Status runWordsFile(const Context& ctx, const CLIConfig& cfg, const std::string& input,
                    const std::string& words_file, const std::string& effect_override);

}  // namespace quelvox
