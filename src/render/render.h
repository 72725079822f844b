#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "instrumental/piece.h"
#include "render/encode/encode.h"
#include "words/word.h"

namespace quelvox {

// The outcome of one render. `fallbacks` and `used_pieces` are filled also when `error` is set.
struct RenderResult {
  int fallbacks = 0;             // instrumental words rendered as "mute"
  std::vector<int> used_pieces;  // indexes of the instrumental pieces spliced in, ascending
  std::optional<Error> error;
};

// Writes the clean copy of `input` to `output` ("<stem> (clean).<ext>" beside the input when
// empty) as `format` (words/output_format.h). Every flagged word of `words` is silenced and covered
// by its effect. Instrumental words are replaced by the same stretch of the first of `pieces` that
// holds them, level-matched to the song and crossfaded in; those no piece holds are muted and
// counted in `fallbacks`. Without words the file is re-encoded unchanged.
// The render plans the words once (render/plan/plan.h), chooses how to make the output
// (ChooseRenderPath, logged as "[effects] render path: ..."), and makes it with one encode.
// `output` is replaced only by a complete file. Temporary files are removed on every path, and
// ending `ctx` kills every ffmpeg the render started.
// Errors: "match instrumental levels at %.3fs: %w", "scratch asset: %w", "synthesise overlays: %w"
// and those of executeAudioGraphWithProgress (render/encode/encode.h), which `progress` follows.
RenderResult RenderAudioWithPiecesUsing(const Context& ctx, const std::string& input,
                                        const std::string& output, const std::vector<Word>& words,
                                        const std::string& format,
                                        const std::vector<InstrumentalPiece>& pieces,
                                        const RenderProgress& progress = {});

}  // namespace quelvox
