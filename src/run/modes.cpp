/*
 * Carries out dry runs, which detect and report without rendering, and runs whose words come from
 * a transcript file instead of a provider. runDryRun takes its files one after another through
 * admission, transcription, detection, review page and report, and a failed file does not stop the
 * next. runTranscriptFile loads and checks the words before it creates a reporter, then either
 * previews its one file or plans the outputs and hands over to processSingleFile. Both paths share
 * detectFlagged and the review page step, and pass their shared services along in a PipelineEnv.
 */
#include "run/modes.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/build_info.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/terminal_text.h"
#include "run/classify.h"
#include "run/outputs.h"
#include "run/pipeline.h"
#include "run/review_page.h"
#include "run/stages.h"

namespace quelvox {
namespace {

void reportDryRun(const PipelineEnv& env, const std::string& path, int index, int total,
                  const Review& review) {
  int count = static_cast<int>(review.flagged.size());
  if (env.reporter.json_mode()) {
    env.reporter.DoneWithAI(path, "(dry-run)", count, index, review.status, 0, review.flagged, review.error);
    return;
  }
  // The text is gathered whole and written with one call, so a file's lines stay together. A word
  // from 12.3 to 12.75 seconds is listed as [12.300s-12.750s].
  std::string text = fmt::format("[{}/{}] {} (dry-run): {} words would be muted\n", index, total,
                                 EscapeControls(path), count);
  if (review.status == "fallback") text += fmt::format("  AI review fallback: {}\n", review.error);
  for (const auto& w : review.flagged)
    text += fmt::format("  {}  [{:.3f}s-{:.3f}s]\n", Quote(w.word), w.start, w.end);
  env.reporter.WriteDiagnostic(text);
}

// The review page of a dry run's file: a page that cannot be written is the file's error event
// and, marked as shown, the run's failure.
Status writeDryRunReviewPage(const Context& ctx, const CLIConfig& cfg, Reporter& reporter,
                             const std::string& path, const std::vector<Word>& words, const Review& review,
                             int index) {
  if (auto s = writeReviewPage(ctx, cfg, reporter, path, words, review.flagged); !s) {
    reporter.Error(path, "review", s.error().message(), 1, index);
    return Fail(markShown(reporter, ExitError(1, s.error().message())));
  }
  return {};
}

// One file of the dry run: its words from the provider (no cache, no stage events), detection,
// the review page when asked for, and the report. A failure is reported as the file's error
// event; only a review page that could not be written is returned as well, as the run's failure.
Status dryRunFile(const Context& ctx, const PipelineEnv& env, const std::string& path, int index, int total) {
  env.reporter.Start(path, index);
  // transcribeFile does not wait for the limiter, so admission has to come first. A cancelled wait
  // becomes the file's cancelled event; other failures are named "rate_limiter" here, a stage that
  // classifyErrorStage has no rule for.
  if (auto s = admitTranscription(ctx, env); !s) {
    if (IsCancellation(s.error())) {
      reportPipelineError(env.reporter, path, index, s.error());
    } else {
      env.reporter.Error(path, "rate_limiter", s.error().message(), 1, index);
    }
    return {};
  }
  auto transcript =
      transcribeFile(ctx, env.cfg, path, env.api_key, env.cfg.no_preprocess,
                     [&](const std::string& status) { env.reporter.Progress(path, status, index); });
  if (!transcript) {
    reportPipelineError(env.reporter, path, index, transcript.error());
    return {};
  }
  auto review = detectFlagged(ctx, env, transcript->words, path, index);
  // Cancellation is sorted out first, or an interrupted review would be reported below as an
  // "ai_review" error.
  if (!review && IsCancellation(review.error())) {
    reportPipelineError(env.reporter, path, index, review.error());
    return {};
  }
  if (!review) {
    // The stage is fixed, but the code still depends on the cause: a review refused for lack of
    // credits gives 4.
    env.reporter.Error(path, "ai_review", review.error().message(), classifyErrorCode(review.error()), index);
    return {};
  }
  // The page comes before the report, so a file whose page fails gets its error event and no done
  // event after it.
  if (auto s = writeDryRunReviewPage(ctx, env.cfg, env.reporter, path, transcript->words, *review, index); !s)
    return s;
  reportDryRun(env, path, index, total, *review);
  return {};
}

}  // namespace

Status runDryRun(const Context& ctx, const PipelineEnv& env, const std::vector<std::string>& inputs) {
  const int total = static_cast<int>(inputs.size());
  Status result;
  for (int i = 0; i < total; ++i) {
    // A failure is kept while the loop goes on, and a later one replaces it: if the pages of files
    // 2 and 4 both fail, the error of file 4 is returned.
    if (auto s = dryRunFile(ctx, env, inputs[i], i + 1, total); !s) result = s;
  }
  return result;
}

namespace {

// The text of the transcript file at `path`. A failed read is told from the file's size or
// stat, which name a missing file or one too large better than the read does.
Result<std::string> readTranscriptFile(const std::string& path) {
  auto text = ReadUserFile(path, kMaxTranscriptBytes);
  if (text) return text;
  // Asked before the size lookup, whose answer for something that is not a regular file depends on
  // the platform.
  if (text.error().has<NotRegularFile>()) return Fail(NotRegularFileText("--transcript", path));
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec)
    return Fail(fmt::format("cannot read transcript file {}: stat {}: {}", Quote(path), path, ec.message()));
  if (static_cast<std::int64_t>(size) > kMaxTranscriptBytes) {
    return Fail(fmt::format("transcript file {} is too large ({} bytes)", Quote(path), size));
  }
  // Reached when the file exists and its size is within the limit, for example when permission to
  // read it is missing; the read's own error then says the most.
  return Fail(Wrap(text.error(), fmt::format("cannot read transcript file {}", Quote(path))));
}

}  // namespace

Result<std::vector<Word>> loadTranscriptWords(const std::string& path) {
  auto text = readTranscriptFile(path);
  if (!text) return Fail(text.error());
  auto invalid = [&] {
    return Fail(fmt::format(
        "invalid transcript file {}: expected {{\"words\": [...]}} or a JSON array of words", Quote(path)));
  };
  auto doc = ParseJSON(*text);
  if (!doc) return invalid();
  // `list` points into `doc`, which therefore has to stay alive and unchanged until the words have
  // been read out.
  const nlohmann::json* list = doc->is_array() ? &*doc : FindMember(*doc, "words");
  if (!list || !list->is_array()) return invalid();
  auto words = WordsFromJson(*list);
  if (!words) return invalid();
  for (size_t i = 0; i < words->size(); ++i) {
    const Word& w = (*words)[i];
    // Equal times pass, so 2.0-2.0 is accepted while 2.0-1.5 is refused. The check runs before the
    // sort, so the reported index is the word's place in the user's file, counted from 0.
    if (w.start < 0 || w.start > w.end) {
      return Fail(fmt::format("invalid transcript file {}: word {} ({}) has invalid timing {:.3f}-{:.3f}",
                              Quote(path), i, Quote(w.word), w.start, w.end));
    }
  }
  // Later steps get the words in order of start time whatever the file's order; the stable sort
  // keeps words with the same start as the file has them.
  std::stable_sort(words->begin(), words->end(),
                   [](const Word& a, const Word& b) { return a.start < b.start; });
  return words;
}

Status runTranscriptFile(const Context& ctx, const CLIConfig& cfg, const std::string& input,
                         const std::string& transcript_path, const ProfanityDetector& detector) {
  WordSource source{WordOrigin::kTranscriptFile, {}};
  auto words = loadTranscriptWords(transcript_path);
  // No reporter exists yet, so a bad transcript produces no file event and is told only by the
  // returned error, with exit code 1.
  if (!words) return Fail(ExitError(1, words.error().message()));
  source.words = std::move(*words);
  auto reporter = NewReporterWithMeta(cfg.json, 1, kVersion, kCommit);
  RateLimiter limiter(cfg.rate_limit_rpm);
  const std::string no_key;
  // `env` holds references to these locals, so they must outlive each call that receives it. The
  // key is empty because the words are already given and no provider has to be asked for them.
  PipelineEnv env{cfg, detector, limiter, no_key, *reporter, source};

  if (cfg.dry_run) {
    reporter->Start(input, 1);
    reporter->Progress(input, "detecting", 1);
    auto review = detectFlagged(ctx, env, source.words, input, 1);
    if (!review) {
      reporter->Error(input, "detecting", review.error().message(), classifyErrorCode(review.error()), 1);
      return Fail(review.error());
    }
    if (auto s = writeDryRunReviewPage(ctx, cfg, *reporter, input, source.words, *review, 1); !s) return s;
    // Unlike a provider dry run, which passes 0, this one passes a duration, worked out from the
    // transcript's words.
    reporter->DoneWithAI(input, "(dry-run)", static_cast<int>(review->flagged.size()), 1, review->status,
                         transcriptDuration(source.words), review->flagged, review->error);
    return {};
  }

  OutputOptions opts{cfg.output, cfg.output_dir, cfg.output_format, cfg.output_suffix};
  // Planned only past the dry run, which has no cleaned file to place; a plan that fails ends the
  // run before processing starts.
  auto plan = planCleanOutputs({input}, opts, true);
  if (!plan) return Fail(plan.error());
  return processSingleFile(ctx, env, input, 1, *plan);
}

}  // namespace quelvox
