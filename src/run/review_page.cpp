/*
 * Guards the path of a review page before the run and fills that page afterwards. The check
 * compares the path with the input and the output, then looks at what already lies there; the
 * marker written at the head of each page is what lets a later check recognize it. The writer
 * decodes the waveform, gathers the page data, replaces the file and then announces it.
 */
#include "run/review_page.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/terminal_text.h"
#include "review/page.h"
#include "review/waveform.h"
#include "run/outputs.h"
#include "run/pipeline.h"

namespace quelvox {

std::string reviewWordsFileName(const std::string& input) {
  return std::filesystem::path(input).stem().string() + ".words.json";
}

namespace {

// Whether `a` and `b` name one file, or would once it exists.
bool samePath(const std::string& a, const std::string& b) {
  std::error_code ec;
  // This catches two spellings or links that lead to one existing file. It reports an error when a
  // path does not exist, and the absolute paths are then compared as text.
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return AbsolutePath(a).value_or(a) == AbsolutePath(b).value_or(b);
}

// Whether the file at `path` starts with kReviewPageMarker. A file that cannot be read is not a
// page as far as anyone can tell.
bool isReviewPage(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::string head(kReviewPageMarker.size(), '\0');
  ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  // A file shorter than the marker gives a short read and a failed read gives -1, so neither
  // counts as a page; an empty file is therefore refused too.
  return n == static_cast<ssize_t>(head.size()) && head == kReviewPageMarker;
}

}  // namespace

Status checkReviewPage(const std::string& page, const std::string& input, const std::string& output) {
  auto refuse = [&page](std::string_view why) {
    return Fail(fmt::format("--review page {} would overwrite {}", Quote(page), why));
  };
  if (samePath(page, input)) return refuse("the input file");
  if (!output.empty() && samePath(page, output)) return refuse(fmt::format("the output {}", Quote(output)));
  if (Status writable = checkWritableTarget(page); !writable) return writable;
  struct stat st;
  // When stat finds nothing at the path there is nothing to lose, and the check passes.
  if (::stat(page.c_str(), &st) == 0 && !isReviewPage(page)) {
    return refuse("a file that is not a quelvox review page");
  }
  return {};
}

Status writeReviewPage(const Context& ctx, const CLIConfig& cfg, Reporter& reporter, const std::string& input,
                       const std::vector<Word>& words, const std::vector<Word>& flagged) {
  const std::string& page = cfg.review_path;
  if (page.empty()) return {};
  auto failed = [&](const Error& cause) {
    return Fail(Wrap(cause, fmt::format("cannot write review page {}", Quote(page))));
  };
  // The decode comes before any write, so its failure leaves an earlier page as it was.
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
  std::string html = std::string(kReviewPageMarker) + RenderReviewPage(data);
  if (auto s = WriteFileAtomic(page, html, 0644); !s) return failed(s.error());
  if (!reporter.json_mode())
    reporter.WriteDiagnostic(fmt::format("  review page: {}\n", EscapeControls(page)));
  reporter.ReviewPage(input, eventPath(page));
  return {};
}

}  // namespace quelvox
