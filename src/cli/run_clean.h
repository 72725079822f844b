#pragma once

#include <istream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command_line.h"
#include "config/config.h"

namespace quelvox {

// The action of `clean`: the start-up checks in their fixed order (stdin paths, inputs,
// configuration, output suffix, manifest, ffmpeg, run-mode flags and the review page, detector,
// allowlist, inputs, reporter, output plan, provider, API key, the cache folder of a paid
// provider), then the run mode. Before a run that writes, the leftovers of killed runs are
// removed (removeStaleTemporaries, run/outputs.h). Returns the run's error; errors
// that must end the process with a code other than 1 carry an ExitCode.
Status runClean(const Invocation& inv);

// The action of `setup`.
Status runSetupCommand();

// Appends the non-blank lines of `in` (trimmed) to `args`. Lines may be up to 1 MiB long; a
// longer line or a read error fails with "reading stdin: <cause>".
Status appendStdinPaths(std::istream& in, std::vector<std::string>& args);

// Checks an --output-suffix value: code 1 and "--output-suffix contains invalid filename
// characters" when it holds any of < > : " / \ | ? * or a character below U+0020.
Status checkOutputSuffix(const std::string& suffix);

}  // namespace quelvox
