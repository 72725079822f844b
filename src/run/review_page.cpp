#include "run/review_page.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "base/gofmt.h"
#include "progress/terminal_text.h"
#include "review/page.h"
#include "review/waveform.h"
#include "run/pipeline.h"

namespace quelvox {

std::string reviewWordsFileName(const std::string& input) {
  return std::filesystem::path(input).stem().string() + ".words.json";
}

Status writeReviewPage(const Context& ctx, const CLIConfig& cfg, Reporter& reporter, const std::string& input,
                       const std::vector<Word>& words, const std::vector<Word>& flagged) {
  const std::string& page = cfg.review_path;
  if (page.empty()) return {};
  auto failed = [&](const Error& cause) {
    return Fail(Wrap(cause, fmt::format("cannot write review page {}", Quote(page))));
  };
  auto waveform = ReadWaveform(ctx, cfg.ffmpeg_path, input);
  if (!waveform) return failed(waveform.error());

  ReviewData data;
  data.title = std::filesystem::path(input).filename().string();
  data.audio_url = AudioURL(page, input);
  data.words_file = reviewWordsFileName(input);
  data.effect = cfg.effect;
  data.waveform = std::move(*waveform);
  data.words = words;
  data.flagged = flagged;
  if (auto s = WriteFileAtomic(page, RenderReviewPage(data), 0644); !s) return failed(s.error());
  if (!reporter.json_mode())
    reporter.WriteDiagnostic(fmt::format("  review page: {}\n", EscapeControls(page)));
  reporter.ReviewPage(input, eventPath(page));
  return {};
}

}  // namespace quelvox
