/*
 * Runs the two modes that differ from a normal clean: a dry run over many inputs, which reports
 * flagged words without rendering, and a run on one input whose transcript comes from a file. Both
 * send words through runReview or the single-file pipeline and report through the reporter held in
 * PipelineEnv. The transcript mode loads and checks its file before it creates a reporter, then
 * hands the words over as shared preloaded state, which it must clear again.
 */
#include "cli/modes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/build_info.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "cli/classify.h"
#include "cli/pipeline_steps.h"
#include "cli/render_clean.h"

namespace quelvox {
namespace {

// Reports one reviewed file, as a done event in JSON mode or as text otherwise. The text is
// gathered into one string and written by a single call. A word from 12.3 to 12.6 seconds is
// listed with [12.300s-12.600s].
void reportDryRun(const PipelineEnv& env, const std::string& path, int index, int total, const Review& review) {
  int count = static_cast<int>(review.flagged.size());
  if (env.reporter.json_mode()) {
    env.reporter.DoneWithAI(path, "(dry-run)", count, index, review.status, 0, review.flagged, review.error);
    return;
  }
  std::string text = fmt::format("[{}/{}] {} (dry-run): {} words would be muted\n", index, total, path, count);
  if (review.status == "fallback") text += fmt::format("  AI review fallback: {}\n", review.error);
  for (const auto& w : review.flagged) text += fmt::format("  {}  [{:.3f}s-{:.3f}s]\n", Quote(w.word), w.start, w.end);
  env.reporter.WriteDiagnostic(text);
}

}  // namespace

// Takes the inputs one after another; a file that fails at any step is reported and the loop goes
// on with the next.
Status runDryRun(const Context& ctx, const PipelineEnv& env, const std::vector<std::string>& inputs) {
  const CLIConfig& cfg = env.cfg;
  const int total = static_cast<int>(inputs.size());
  for (int i = 0; i < total; ++i) {
    const std::string& path = inputs[i];
    const int index = i + 1;
    env.reporter.Start(path, index);
    // Waits for the request limit before each transcription, since that is the step that may send
    // a request.
    if (auto s = env.limiter.Wait(ctx); !s) {
      env.reporter.Error(path, "rate_limiter", s.error().message(), 1, index);
      continue;
    }
    auto transcript = transcribeFile(ctx, cfg.provider, path, env.api_key, cfg.no_preprocess, cfg.quelvox_api_base_url,
                                     cfg.language, cfg.use_flac_intermediate,
                                     [&](const std::string& status) { env.reporter.Progress(path, status, index); });
    if (!transcript) {
      reportPipelineError(env.reporter, path, index, transcript.error());
      continue;
    }
    auto review = runReview(ctx, cfg, transcript->words, env.detector, env.reporter, index, path);
    if (!review) {
      env.reporter.Error(path, "ai_review", review.error().message(), classifyErrorCode(review.error()), index);
      continue;
    }
    reportDryRun(env, path, index, total, *review);
  }
  return {};
}

Result<std::vector<Word>> loadTranscriptWords(const std::string& path) {
  std::error_code ec;
  // The error_code overload turns a missing file into a returned error instead of an exception,
  // and the size is checked before anything is read into memory.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(fmt::format("cannot read transcript file {}: stat {}: {}", Quote(path), path, ec.message()));
  if (static_cast<std::int64_t>(size) > kMaxTranscriptBytes) {
    return Fail(fmt::format("transcript file {} is too large ({} bytes)", Quote(path), size));
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in || in.bad()) {
    return Fail(fmt::format("cannot read transcript file {}: read {}: {}", Quote(path), path, std::strerror(errno)));
  }
  auto invalid = [&] {
    return Fail(fmt::format("invalid transcript file {}: expected {{\"words\": [...]}} or a JSON array of words",
                            Quote(path)));
  };
  auto doc = ParseJSON(ss.str());
  if (!doc) return invalid();
  // Accepts a bare array or an object with a "words" member. `list` points into `doc`, so `doc`
  // has to outlive it.
  const nlohmann::json* list = doc->is_array() ? &*doc : FindMember(*doc, "words");
  if (!list || !list->is_array()) return invalid();
  auto words = WordsFromJson(*list);
  if (!words) return invalid();
  for (size_t i = 0; i < words->size(); ++i) {
    const Word& w = (*words)[i];
    // A word of zero length passes, but 1.5-1.2 or a negative start rejects the whole file. The
    // index in the message counts from 0.
    if (w.start < 0 || w.start > w.end) {
      return Fail(fmt::format("invalid transcript file {}: word {} ({}) has invalid timing {:.3f}-{:.3f}", Quote(path),
                              i, Quote(w.word), w.start, w.end));
    }
  }
  // Orders words by start time; stable, so words that start together keep their order in the file.
  std::stable_sort(words->begin(), words->end(), [](const Word& a, const Word& b) { return a.start < b.start; });
  return words;
}

Status runTranscriptFile(const Context& ctx, const CLIConfig& cfg, const std::string& input,
                         const std::string& transcript_path, const ProfanityDetector& detector) {
  auto words = loadTranscriptWords(transcript_path);
  if (!words) return Fail(ExitError(1, words.error().message()));
  auto reporter = NewReporterWithMeta(cfg.json, 1, kVersion, kCommit);
  RateLimiter limiter(cfg.rate_limit_rpm);
  const std::string no_key;
  PipelineEnv env{cfg, detector, limiter, no_key, *reporter};

  if (cfg.dry_run) {
    reporter->Start(input, 1);
    reporter->Progress(input, "detecting", 1);
    auto review = runReview(ctx, cfg, *words, detector, *reporter, 1, input);
    if (!review) {
      reporter->Error(input, "detecting", review.error().message(), classifyErrorCode(review.error()), 1);
      return Fail(review.error());
    }
    reporter->DoneWithAI(input, "(dry-run)", static_cast<int>(review->flagged.size()), 1, review->status,
                         transcriptDuration(*words), review->flagged, review->error);
    return {};
  }

  // The transcript travels as shared state, not as an argument: it has to be set before
  // processSingleFile and reset on both ways out, or a later file could pick up these words.
  SetPreloadedTranscript(*words);
  OutputOptions opts{cfg.output, cfg.output_dir, cfg.output_format, cfg.output_suffix};
  auto plan = planCleanOutputs({input}, opts, true);
  if (!plan) {
    SetPreloadedTranscript(std::nullopt);
    return Fail(plan.error());
  }
  Status result = processSingleFile(ctx, env, input, 1, *plan);
  SetPreloadedTranscript(std::nullopt);
  return result;
}

}  // namespace quelvox
