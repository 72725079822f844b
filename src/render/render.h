#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "instrumental/piece.h"
#include "render/ffmpeg.h"
#include "words/word.h"

namespace quelvox {

// The outcome of one render. `fallbacks` and `used_pieces` are filled also when `error` is set.
struct RenderResult {
  int fallbacks = 0;             // instrumental words rendered as "mute"
  std::vector<int> used_pieces;  // indexes of the instrumental pieces spliced in, ascending
  std::optional<Error> error;
};

// Writes the clean copy of `input` to `output` ("<stem> (clean).<ext>" beside the input when empty) as
// `format` ("mp3": MP3 320 kbit/s 44.1 kHz stereo keeping the input's ID3 tags; "opus": Opus
// 128 kbit/s 48 kHz stereo) with one ffmpeg encode: every flagged word of `words` is silenced and
// covered by its effect. Instrumental words are replaced by the same stretch of the first of
// `pieces` that holds them (planInstrumental), level-matched to the song and crossfaded in
// (instrumentalGraph); those no piece holds are muted and counted in `fallbacks`. Without words
// the file is re-encoded unchanged. `output` is replaced only
// by a complete file; temporary files are removed on every path; ending `ctx` kills ffmpeg.
// Above kConstantCostOverlays overlays every overlay is synthesised into a temporary raw input
// (render/overlays.h, LaneInputs), removed on every path.
// Errors: "match instrumental levels at %.3fs: %w", "scratch asset: %w", "synthesise overlays: %w"
// and those of executeAudioGraphWithProgress (render/ffmpeg.h), which `progress` follows.
RenderResult RenderAudioWithPiecesUsing(const Context& ctx, const std::string& input,
                                        const std::string& output, const std::vector<Word>& words,
                                        const std::string& format,
                                        const std::vector<InstrumentalPiece>& pieces,
                                        const RenderProgress& progress = {});

}  // namespace quelvox
