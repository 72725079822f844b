/*
 * Takes one input from transcript to clean output. runPipeline settles in turn where the
 * transcript comes from (cache, preloaded words or a provider), where the flagged words come from,
 * and whether instrumental pieces take part, then renders and returns the result. A FileRun
 * carries the timings and the upload id between those steps and wraps the two long stages,
 * transcription and detection. The preloaded transcript is process-wide state behind a mutex, so
 * it must be set before runPipeline starts, which reads it once. processSingleFile puts the start
 * and the done or error events around that call.
 */
#include "cli/pipeline.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "cli/classify.h"
#include "cli/instrumental_decisions.h"
#include "cli/pipeline_steps.h"
#include "cli/render_clean.h"
#include "transcribe/elevenlabs.h"
#include "transcribe/openai.h"

namespace quelvox {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::mutex preloaded_mu;
std::optional<std::vector<Word>> preloaded;  // guarded by preloaded_mu

// The copy is made while the lock is held, so a later SetPreloadedTranscript cannot change the
// words a running pipeline already took.
std::optional<std::vector<Word>> preloadedTranscript() {
  std::lock_guard<std::mutex> lock(preloaded_mu);
  return preloaded;
}

// Adds the time since `start` to `total`.
void addSince(std::chrono::nanoseconds& total, SteadyClock::time_point start) { total += SteadyClock::now() - start; }

// Rounds to the nearest millisecond, ties to even: 1,600,000 ns gives 2 ms and 2,500,000 ns also
// gives 2 ms.
std::string roundedMs(std::chrono::nanoseconds d) {
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// The state one file's pipeline carries between its steps.
struct FileRun {
  // These references point at runPipeline's own arguments, so a FileRun must not outlive that
  // call.
  const Context& ctx;
  const PipelineEnv& env;
  const std::string& input;
  int index;
  StageTimings timings;
  std::string upload_id, upload_scope;

  const CLIConfig& cfg() const { return env.cfg; }
  void progress(std::string_view stage) { env.reporter.Progress(input, stage, index); }

  // Preprocessing event, the limiter's admission, the transcribing event and the provider call.
  Result<TranscriptionResult> transcribe(bool skip_preprocess) {
    progress("preprocessing");
    auto started = SteadyClock::now();
    // Time spent waiting for the limiter counts as preprocessing, and it is added even when the
    // wait fails.
    Status admitted = env.limiter.Wait(ctx);
    addSince(timings.preprocess, started);
    if (!admitted) return Fail(admitted.error());
    progress("transcribing");
    started = SteadyClock::now();
    auto result = transcribeFile(ctx, cfg().provider, input, env.api_key, skip_preprocess || cfg().no_preprocess,
                                 cfg().quelvox_api_base_url, cfg().language, cfg().use_flac_intermediate,
                                 [this](const std::string& status) { progress(status); });
    addSince(timings.transcribe, started);
    return result;
  }

  Result<Review> detect(const std::vector<Word>& words) {
    progress("detecting");
    auto started = SteadyClock::now();
    auto review = runReview(ctx, cfg(), words, env.detector, env.reporter, index, input);
    addSince(timings.detect, started);
    return review;
  }
};

}  // namespace

// Passing nullopt clears the words, and later pipelines go back to the cache and the provider.
void SetPreloadedTranscript(std::optional<std::vector<Word>> words) {
  std::lock_guard<std::mutex> lock(preloaded_mu);
  preloaded = std::move(words);
}

Result<TranscriptionResult> transcribeFile(const Context& ctx, const std::string& provider, const std::string& input,
                                           const std::string& api_key, bool no_preprocess,
                                           const std::string& base_url, const std::string& language, bool use_flac,
                                           const std::function<void(const std::string&)>& progress) {
  (void)base_url;
  (void)progress;
  // Names are compared exactly, so "OpenAI" would end in the unknown provider error.
  if (provider == "openai") return TranscribeAudio(ctx, input, api_key, language, no_preprocess, use_flac);
  if (provider == "elevenlabs") {
    return TranscribeAudioWithElevenLabs(ctx, input, api_key, language, no_preprocess, use_flac);
  }
  // The AssemblyAI and backend providers are not part of this build yet.
  if (provider == "assemblyai" || provider == "quelvox") {
    return Fail(fmt::format("transcription provider {} is not available in this build of quelvox", Quote(provider)));
  }
  return Fail(fmt::format("unknown transcription provider: {}", Quote(provider)));
}

Result<PipelineResult> runPipeline(const Context& ctx, const PipelineEnv& env, const std::string& input, int index,
                                   bool single_file, const OutputPlan& plan) {
  const CLIConfig& cfg = env.cfg;
  FileRun run{ctx, env, input, index, {}, {}, {}};
  auto preloaded_words = preloadedTranscript();
  // Preloaded words switch the cache off in both directions: save tests this same flag, so they
  // are never stored as the input's own transcript.
  bool use_cache = !cfg.force_transcribe && !preloaded_words;

  // 1. What the cache holds for this input.
  std::optional<CacheEntry> entry;
  if (use_cache) entry = readPipelineCache(cfg, env.detector, input);

  // 2. Whether the remote instrumental service takes part.
  InstrumentalSource source = instrumentalSource(cfg, input, preloaded_words.has_value());
  std::string instrumental_reason = source.reason;
  bool service_available = false;
  if (source.use_service) {
    // An empty reason means the service can be used. The context is checked right after, so that a
    // cancelled run ends here instead of passing for an unavailable service.
    instrumental_reason = checkInstrumentalAvailability(ctx, cfg, env.api_key);
    service_available = instrumental_reason.empty();
    if (auto err = ctx.Err()) return Fail(*err);
  }
  std::string scope = instrumentalUploadScope(cfg, env.api_key);
  if (entry) {
    run.upload_id = entry->instrumental_upload_id;
    run.upload_scope = entry->instrumental_upload_scope;
  }

  // Captures run by reference, so each call stores the upload id and scope as they stand at that
  // moment. A null flagged stores the transcript alone.
  auto save = [&](const std::vector<Word>& words, const std::vector<Word>* flagged, const std::string& ai_status) {
    if (!use_cache) return;
    savePipelineCache(cfg, env.detector, input, words, flagged, ai_status, run.upload_id, run.upload_scope);
  };

  // 3. The transcript: cached, preloaded or fresh.
  bool reuse_detection = canReuseCachedDetection(entry, cfg);
  std::vector<Word> words;
  // A reusable detection implies an entry, which is why entry is dereferenced without another
  // check. Without one, an entry with no words counts as a miss and the input is transcribed.
  if (reuse_detection || (entry && !entry->words.empty())) {
    words = entry->words;
    run.progress("cached_transcript");
  } else if (preloaded_words) {
    words = *preloaded_words;
    run.progress("cached_transcript");
  } else {
    auto result = run.transcribe(service_available);
    if (!result) return Fail(result.error());
    words = std::move(result->words);
    if (cfg.provider == "quelvox" && (service_available || cfg.no_preprocess)) {
      run.upload_id = result->upload_id;
      run.upload_scope = scope;
    } else {
      // The ids may still be those of a cache entry whose words were empty; they must not be saved
      // beside a new transcript.
      run.upload_id.clear();
      run.upload_scope.clear();
    }
    // Saved before detection, so that a failure there does not lose the new transcript.
    save(words, nullptr, "");
  }

  // 5. Detection: reused from the cache, or run (with the AI review when enabled).
  Review review;
  if (reuse_detection) {
    review.flagged = entry->flagged;
    review.status = entry->detection_mode == "ai" ? "completed" : "disabled";
    run.progress("cached");
  } else {
    auto detected = run.detect(words);
    if (!detected) return Fail(detected.error());
    review = std::move(*detected);
  }

  // 6. Limits of the instrumental service (it only takes part with the backend provider).
  if (service_available && !review.flagged.empty()) {
    int limit = instrumentalWordLimit();
    // The limit itself is still allowed: with a limit of 50, 50 flagged words pass and 51 set the
    // reason, which makes step 11 skip the service. Zero or less means no limit.
    if (limit > 0 && static_cast<int>(review.flagged.size()) > limit) instrumental_reason = "word-limit";
  }

  // 7. A completed detection is cached; a review that fell back is not.
  if (!reuse_detection) {
    // Must stay ahead of the loop that sets each action, or this run's effect would be stored with
    // the detection.
    if (!cfg.ai_review_enabled || review.status == "completed") {
      save(words, &review.flagged, review.status);
    } else {
      save(words, nullptr, "");
    }
  }

  // 8-10. Effect, duration and output.
  for (auto& w : review.flagged) w.action = cfg.effect;
  double duration = transcriptDuration(words);
  std::string output = outputPath(input, cfg.output, cfg.output_dir, cfg.output_format, single_file, plan);

  // 11. Instrumental pieces: the local manifest's, or the service's.
  std::vector<InstrumentalPiece> pieces;
  InstrumentalPreparation prep;
  // A local manifest wins even when its list is empty, and the service is then not asked to
  // prepare anything.
  if (cfg.instrumental_pieces) {
    pieces = *cfg.instrumental_pieces;
  } else if (instrumental_reason.empty()) {
    prep = prepareBatchInstrumental(ctx, cfg, env.api_key, run.upload_id, review.flagged,
                                    [&] { run.progress("preparing_instrumental"); });
    pieces = prep.pieces;
    instrumental_reason = prep.reason;
  }
  // Runs the preparation's cleanup on every return from here on, failures included, yet only after
  // both render attempts are over. When nothing was prepared the function is empty and is skipped.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() {
      if (fn) fn();
    }
  } cleanup{prep.cleanup};

  // 13. Last checks before any audio is written.
  if (auto err = ctx.Err()) return Fail(*err);
  // A pending preparation fails the file before any output is written, unlike other reasons, which
  // let the render go on.
  if (instrumental_reason == "instrumental_pending") return Fail(InstrumentalPendingError());

  // 14. Render.
  run.progress("processing");
  auto process_started = SteadyClock::now();
  if (auto s = makeOutputDir(std::filesystem::path(output).parent_path().string()); !s) {
    return Fail(Error(fmt::format("failed to create output directory: {}. Check that --output-dir exists and is "
                                  "writable.",
                                  s.error().message()),
                      s.error()));
  }
  // True only when a suffix is set and the name was not given outright: a single file with an
  // explicit output gets false, a batch with a suffix gets true.
  bool reserve = cfg.output_suffix.has_value() && !(single_file && !cfg.output.empty());
  auto rendered = renderCleanAudio(ctx, input, output, review.flagged, cfg.output_format, reserve, pieces);
  // Pieces from the service are optional, so a failed render is tried once more without them.
  // Pieces from a manifest were asked for by the user, so their failure stands.
  if (!rendered && !cfg.instrumental_pieces && !pieces.empty()) {
    rendered = renderCleanAudio(ctx, input, output, review.flagged, cfg.output_format, reserve, {});
    instrumental_reason = "render_failed";
  }
  if (!rendered) {
    // After a retry this reports the second attempt's error.
    return Fail(Error(fmt::format("audio processing failed: {}. Check that ffmpeg supports the input codec and the "
                                  "output path is writable.",
                                  rendered.error().message()),
                      rendered.error()));
  }

  // 15. Instrumental events and the timing line.
  if (cfg.instrumental_pieces) env.reporter.InstrumentalSpliced(rendered->used_pieces);
  env.reporter.InstrumentalFallback(input, index, rendered->fallbacks, instrumental_reason);
  addSince(run.timings.process, process_started);
  if (cfg.verbose && !cfg.json) {
    env.reporter.WriteDiagnostic(fmt::format("  timings: preprocess {} transcribe {} detect {} process {}\n",
                                             roundedMs(run.timings.preprocess), roundedMs(run.timings.transcribe),
                                             roundedMs(run.timings.detect), roundedMs(run.timings.process)));
  }

  PipelineResult result;
  result.output = output;
  // Counted before the next line moves the list away.
  result.words_muted = static_cast<int>(review.flagged.size());
  result.flagged = std::move(review.flagged);
  result.ai_status = review.status;
  result.ai_error = review.error;
  result.duration = duration;
  result.timings = run.timings;
  return result;
}

Status processSingleFile(const Context& ctx, const PipelineEnv& env, const std::string& input, int index,
                         const OutputPlan& plan) {
  env.reporter.Start(input, index);
  auto r = runPipeline(ctx, env, input, index, true, plan);
  if (!r) {
    // The error goes out as an event and is also returned, so a started file ends in either a done
    // or an error event.
    reportPipelineError(env.reporter, input, index, r.error());
    return Fail(r.error());
  }
  env.reporter.DoneWithAI(input, r->output, r->words_muted, index, r->ai_status, r->duration, r->flagged,
                          r->ai_error, r->timings);
  return {};
}

}  // namespace quelvox
