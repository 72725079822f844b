#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "instrumental/piece.h"
#include "render/encode/encode.h"
#include "transcribe/word.h"

namespace quelvox {

struct CleanRender {
  int fallbacks = 0;             // instrumental words rendered as "mute"
  std::vector<int> used_pieces;  // instrumental pieces spliced in
};

// Renders the clean copy of `input` to `output`. Nothing appears at `output` before the file is
// complete, and a file that comes there while the render runs is never replaced (see
// executeAudioGraphWithProgress). The render's own error is returned unchanged. `progress` follows
// the encode.
Result<CleanRender> renderCleanAudio(const Context& ctx, const std::string& input, const std::string& output,
                                     const std::vector<Word>& words, const std::string& format,
                                     const std::vector<InstrumentalPiece>& pieces,
                                     const RenderProgress& progress = {});

// The length a transcript covers: the largest end, rounded up to the next tenth of a second; 0
// without words.
double transcriptDuration(const std::vector<Word>& words);

// The length a file's run reports: transcriptDuration of its words, but never more than the
// audio's probed length (rounded up to a tenth of a second): words timed past the end do not
// make the song longer. When the audio cannot be probed, transcriptDuration alone.
double reportedDuration(const Context& ctx, const std::string& input, const std::vector<Word>& words);
// The same for an audio length already measured (nothing when it could not be).
double reportedDuration(const std::vector<Word>& words, std::optional<double> length);

// Creates `dir` and its missing parents with permissions 0755 ("" means the current directory).
Status makeOutputDir(const std::string& dir);

}  // namespace quelvox
