/*
 * Passes a render request on to the audio renderer and works out the length a file's run reports.
 * Both lengths are rounded up to tenths, and the probed audio length serves as a ceiling on the
 * transcript's.
 */
#include "run/render_clean.h"

#include <fmt/format.h>

#include <cmath>

#include "base/files.h"
#include "media/duration.h"
#include "render/render.h"

namespace quelvox {

Result<CleanRender> renderCleanAudio(const Context& ctx, const std::string& input, const std::string& output,
                                     const std::vector<Word>& words, const std::string& format,
                                     const std::vector<InstrumentalPiece>& pieces,
                                     const RenderProgress& progress) {
  RenderResult r = RenderAudioWithPiecesUsing(ctx, input, output, words, format, pieces, progress);
  if (r.error) return Fail(*r.error);
  return CleanRender{r.fallbacks, r.used_pieces};
}

double transcriptDuration(const std::vector<Word>& words) {
  double end = 0;
  for (const auto& w : words) end = std::max(end, w.end);
  // Scaling by ten before the ceiling keeps one decimal: a last end of 12.31 becomes 123.1, then
  // 124, then 12.4.
  return end > 0 ? std::ceil(end * 10) / 10 : 0;
}

double reportedDuration(const Context& ctx, const std::string& input, const std::vector<Word>& words) {
  // Without covered time the answer is 0 whatever the audio's length, so the probe is spared.
  if (transcriptDuration(words) <= 0) return 0;
  auto length = ProbeAudioDuration(ctx, input);
  return reportedDuration(words, length ? std::optional<double>(*length) : std::nullopt);
}

double reportedDuration(const std::vector<Word>& words, std::optional<double> length) {
  double covered = transcriptDuration(words);
  if (covered <= 0 || !length || *length <= 0) return covered;
  // Both sides are rounded the same way: words ending at 61.27 in audio of 60.02 seconds give
  // min(61.3, 60.1), so 60.1.
  return std::min(covered, std::ceil(*length * 10) / 10);
}

Status makeOutputDir(const std::string& dir) {
  if (dir.empty()) return {};
  return MakeDirs(dir, 0755);
}

}  // namespace quelvox
