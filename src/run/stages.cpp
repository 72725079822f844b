/*
 * Carries one file from cache lookup to rendered audio, with the state its stages share held in
 * FileRun. LookUpCache must come first: it decides whether the cache is used and whether the
 * instrumental service can help, and later stages read both. Words then pass through detection,
 * which may swap them for a fresh transcription when the service needs an upload, and the flagged
 * words go on to piece preparation and the render. Trouble with the service is mostly kept as a
 * reason string and reported at the end, so that the file still gets its output.
 */
#include "run/stages.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/gofmt.h"
#include "base/logger.h"
#include "base/strings.h"
#include "cache/cache.h"
#include "cache/fingerprint.h"
#include "effects/window.h"
#include "media/duration.h"
#include "media/process.h"
#include "media/tools.h"
#include "run/classify.h"
#include "transcribe/provider.h"

namespace quelvox {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Adds the time since `start` to `total`.
void addSince(std::chrono::nanoseconds& total, SteadyClock::time_point start) {
  // Adds rather than assigns, because one file can be transcribed or have its words detected twice
  // (see checkInstrumental).
  total += SteadyClock::now() - start;
}

// A transcript cached before its times were repaired is repaired now. Its detection was made
// from the broken times, so it runs again.
void repairCachedWords(CacheEntry& entry) {
  std::vector<Word> repaired = RepairWordTimes(entry.words);
  // Equal words mean the times needed no repair, so the stored detection still fits them and stays
  // usable.
  if (repaired == entry.words) return;
  entry.words = std::move(repaired);
  entry.detection_done = false;
}

// Why ffprobe cannot read `input` as audio, in one line; empty when it can, or when the question
// cannot be asked (ffprobe missing, the run cancelled).
std::string unreadableReason(const Context& ctx, const std::string& input) {
  ToolRun run = runToolWithFallback(ctx, "ffprobe",
                                    {"-v", "error", "-select_streams", "a:0", "-show_entries",
                                     "stream=codec_type", "-of", "csv=p=0", toolFileArg(input)});
  // A cancelled run can stop ffprobe as well, and its result would then say nothing about the
  // input.
  if (ctx.Done()) return "";
  // ffprobe also succeeds on a file without audio, such as a picture; the empty stream list is
  // what tells the two apart.
  if (run.ok()) return TrimSpace(run.stdout_text).empty() ? "no audio stream" : "";
  if (!run.error->has<ProcessExit>()) return "";
  std::string line = toolErrorLines(run.stderr_text, 1);
  // ffprobe names the file first; the message names it already.
  if (std::string lead = input + ": "; line.starts_with(lead)) line.erase(0, lead.size());
  return line.empty() ? run.error->message() : line;
}

// `err` as an UnreadableInput error when an ffmpeg run failed because `input` is not audio.
Error explainToolFailure(const Context& ctx, const std::string& input, const Error& err, std::string stage) {
  // Errors that do not come from a tool's exit pass through untouched, and a cancelled run is not
  // blamed on the input.
  if (!err.has<ProcessExit>() || ctx.Done()) return err;
  std::string reason = unreadableReason(ctx, input);
  // ffprobe found audio or could not answer, so the tool's own error remains the best explanation.
  if (reason.empty()) return err;
  return UnreadableInputError(input, reason, std::move(stage), err);
}

}  // namespace

void keepCoverable(std::vector<Word>& flagged) {
  // The predicate runs once per word, so each dropped word gives one warning.
  std::erase_if(flagged, [](const Word& w) {
    if (WindowForWord(w)) return false;
    Diagnostic(
        fmt::format("warning: flagged word {} at {:.3f}s-{:.3f}s has no usable time span, so it is "
                    "not covered",
                    Quote(w.word), w.start, w.end));
    return true;
  });
}

Result<Review> detectFlagged(const Context& ctx, const PipelineEnv& env, const std::vector<Word>& words,
                             const std::string& input, int index) {
  const CLIConfig& cfg = env.cfg;
  ReviewSettings settings;
  settings.confidence_threshold = cfg.confidence_threshold;
  settings.ai_review_enabled = cfg.ai_review_enabled;
  settings.ai_base_url = cfg.ai_base_url;
  settings.ai_model = cfg.ai_model;
  settings.ai_instructions = cfg.ai_instructions;
  settings.ai_api_key = cfg.ai_api_key;
  auto review = reviewDetection(ctx, settings, words, env.detector, env.reporter, index, input);
  if (review) {
    // The effect goes on before the filter, and on the flagged copies alone; `words` is const here
    // and keeps its state for the cache.
    AttachEffect(review->flagged, EffectOfAction(cfg.effect));
    keepCoverable(review->flagged);
  }
  return review;
}

// The context, environment and input are held by reference, so they must outlive this object; a
// temporary string as `input` would dangle.
FileRun::FileRun(const Context& ctx, const PipelineEnv& env, const std::string& input, int index)
    : ctx_(ctx), env_(env), input_(input), index_(index) {}

Status FileRun::LookUpCache() {
  // The same flag rules loading here and storing in save, so a forced transcription leaves the
  // cache as it was.
  use_cache_ = origin() == WordOrigin::kProvider && !cfg().force_transcribe;
  if (use_cache_) {
    entry_ = LoadCacheWithHash(input_, cfg().profanity_list_path, cfg().allowlist_path,
                               DetectorBadWordsHash(&env_.detector), cfg().confidence_threshold,
                               DetectorAllowlistHash(&env_.detector));
    if (entry_) repairCachedWords(*entry_);
  }
  InstrumentalSource source = instrumentalSource(cfg(), input_, origin() != WordOrigin::kProvider);
  instrumental_reason_ = source.reason;
  if (source.use_service) {
    instrumental_reason_ = CheckInstrumentalAvailability(ctx_, cfg().quelvox_api_base_url, env_.api_key,
                                                         nullptr, &availability_);
    service_available_ = instrumental_reason_.empty();
    // The availability check answers with a reason string, in which a cancellation would pass for
    // an unavailable service; the context is asked directly to tell them apart.
    if (auto err = ctx_.Err()) return Fail(*err);
  }
  current_scope_ = instrumentalUploadScope(cfg(), env_.api_key);
  if (entry_) {
    // The stored upload is taken over together with its scope. checkInstrumental compares that
    // scope with current_scope_ before relying on the id.
    upload_id_ = entry_->instrumental_upload_id;
    upload_scope_ = entry_->instrumental_upload_scope;
  }
  return {};
}

Result<std::vector<Word>> FileRun::ObtainWords() {
  if (origin() == WordOrigin::kWordsFile) return env_.source.words;
  // An empty cached transcript is accepted only with a reusable detection, as for a song where no
  // words were found. Without one, an empty list is no reason to skip the transcription.
  if (canReuseDetection() || (entry_ && !entry_->words.empty())) {
    progress("cached_transcript");
    words_from_cache_ = true;
    return entry_->words;
  }
  if (origin() == WordOrigin::kTranscriptFile) {
    progress("cached_transcript");
    return env_.source.words;
  }
  // With the service available, preprocessing is skipped. The condition below mirrors the one in
  // transcribe, so an upload id is kept just when the file went up without preprocessing.
  auto result = transcribe(service_available_);
  if (!result) return Fail(result.error());
  // Only the backend provider's upload can serve the instrumental service later.
  if (cfg().provider == "quelvox" && (service_available_ || cfg().no_preprocess)) {
    upload_id_ = result->upload_id;
    upload_scope_ = current_scope_;
  } else {
    upload_id_.clear();
    upload_scope_.clear();
  }
  // Storing the words before detection, with null for the flagged words, means that a later
  // failure does not cost another transcription.
  save(result->words, nullptr, "");
  return std::move(result->words);
}

Result<Review> FileRun::Detect(std::vector<Word>& words) {
  Review review;
  bool reused = false;
  if (origin() == WordOrigin::kWordsFile) {
    review.flagged = words;  // every entry carries its action already
    return review;
  }
  if (canReuseDetection()) {
    reused = true;
    review.flagged = entry_->flagged;
    review.status = entry_->detection_mode == "ai" ? "completed" : "disabled";
    // detectionReusable does not compare the effect, so a cached detection may come from a run
    // with another one; this run's effect is attached afresh.
    AttachEffect(review.flagged, EffectOfAction(cfg().effect));
    keepCoverable(review.flagged);
    progress("cached");
  } else {
    auto detected = runDetection(words);
    if (!detected) return Fail(detected.error());
    review = std::move(*detected);
  }
  // Without flagged words there is nothing to replace, so the service is left out. The call may
  // replace `words` and `review` and clear `reused`.
  if (service_available_ && !review.flagged.empty()) {
    if (auto s = checkInstrumental(words, review, reused); !s) return Fail(s.error());
  }
  if (!reused) {
    // A completed detection is cached; a review that fell back is not.
    bool complete = !cfg().ai_review_enabled || review.status == "completed";
    // Null stores the transcript with its detection marked unfinished, so the next run tries the
    // review again instead of keeping the fallback's result.
    save(words, complete ? &review.flagged : nullptr, review.status);
  }
  return review;
}

Result<Review> FileRun::runDetection(const std::vector<Word>& words) {
  progress("detecting");
  auto started = SteadyClock::now();
  auto detected = detectFlagged(ctx_, env_, words, input_, index_);
  addSince(timings_.detect, started);
  return detected;
}

bool FileRun::overWordLimit(const Review& review) const {
  // The limit itself is allowed: with a limit of 50, 50 flagged words pass and 51 do not.
  return static_cast<int64_t>(review.flagged.size()) > availability_.word_limit;
}

Status FileRun::checkInstrumental(std::vector<Word>& words, Review& review, bool& reused) {
  if (overWordLimit(review)) {
    instrumental_reason_ = kReasonWordLimit;
    return {};
  }
  // A cached transcript serves only with an upload the backend still holds for this server and key.
  if (!words_from_cache_ || (!upload_id_.empty() && upload_scope_ == current_scope_)) return {};
  // A cached detection has no such obstacle here: its run goes on to the estimate and may
  // transcribe again.
  if (cfg().ai_review_enabled && !reused) {
    // A fresh transcript would have to be reviewed again.
    instrumental_reason_ = kReasonOriginalTranscriptRequired;
    return {};
  }
  // The estimate comes before the new transcription, so a refusal costs no upload. `entry_` is set
  // at this point, because words_from_cache_ is true only after words were taken from it.
  instrumental_reason_ =
      checkInstrumentalEstimate(ctx_, cfg(), env_.api_key, input_, entry_->input_hash, review.flagged);
  if (!instrumental_reason_.empty()) return {};
  auto result = transcribe(true);
  if (!result) {
    // A cancellation ends the file. Other failures leave the cached words and their review in
    // place, and the render goes on with them.
    if (auto err = ctx_.Err()) return Fail(*err);
    instrumental_reason_ = instrumentalTranscriptionFailure(result.error());
    return {};
  }
  // Words, upload id and scope change together; an id kept beside the words of another
  // transcription would tie the pieces to the wrong times.
  words = std::move(result->words);
  upload_id_ = result->upload_id;
  upload_scope_ = current_scope_;
  save(words, nullptr, "");
  auto detected = runDetection(words);
  if (!detected) return Fail(detected.error());
  review = std::move(*detected);
  // Clearing this makes Detect store the new detection, which belongs to the new words.
  reused = false;
  // The fresh transcript can flag more words than the cached one did, so the earlier count no
  // longer proves that the limit holds.
  if (!review.flagged.empty() && overWordLimit(review)) instrumental_reason_ = kReasonWordLimit;
  return {};
}

Result<InstrumentalPreparation> FileRun::PrepareInstrumental(const std::vector<Word>& flagged) {
  InstrumentalPreparation prep;
  if (cfg().instrumental_pieces) {
    // Local pieces win over the service, even when a reason against the service is already set.
    prep.pieces = *cfg().instrumental_pieces;
  } else if (instrumental_reason_.empty() && origin() != WordOrigin::kWordsFile) {
    // The callback hands back a reason, empty on success; the stage returns to
    // "preparing_instrumental" only then.
    auto refresh = [this](const Context& ctx) {
      progress("refreshing_instrumental_upload");
      std::string reason =
          RefreshInstrumentalUpload(ctx, cfg().quelvox_api_base_url, env_.api_key, upload_id_, input_);
      if (reason.empty()) progress("preparing_instrumental");
      return reason;
    };
    auto waiting = [this](std::string_view stage, int current, int total) {
      if (stage == "instrumental_waiting") {
        env_.reporter.Progress(input_, "preparing_instrumental", index_, {current, total});
      }
    };
    prep =
        prepareBatchInstrumental(ctx_, cfg(), env_.api_key, upload_id_,
                                 [this] { progress("preparing_instrumental"); }, refresh, flagged, {waiting});
    instrumental_reason_ = prep.reason;
  }
  // Last checks before any audio is written.
  if (auto err = ctx_.Err()) {
    // On these failing paths `prep` never reaches the caller, so its cleanup has to run here.
    if (prep.cleanup) prep.cleanup();
    return Fail(*err);
  }
  // A pending instrumental is the one reason that stops the file; with another reason the render
  // proceeds with the pieces at hand.
  if (instrumental_reason_ == "instrumental_pending") {
    if (prep.cleanup) prep.cleanup();
    return Fail(InstrumentalPendingError());
  }
  return prep;
}

Error FileRun::renderStageError(const Error& cause, bool output_dir) const {
  RenderStageFailure failure(output_dir);
  // A words file's run gets the bare message without advice; the payload and the cause are the
  // same in each branch.
  if (origin() == WordOrigin::kWordsFile) return Error::Typed(cause.message(), failure, cause);
  if (output_dir) {
    return Error::Typed(
        fmt::format("failed to create output directory: {}. Check that --output-dir exists and is "
                    "writable.",
                    cause.message()),
        failure, cause);
  }
  return Error::Typed(
      fmt::format("audio processing failed: {}. Check that ffmpeg supports the input codec and the "
                  "output path is writable.",
                  cause.message()),
      failure, cause);
}

Result<CleanRender> FileRun::Render(const std::string& output, const std::vector<Word>& flagged,
                                    const std::vector<InstrumentalPiece>& pieces) {
  progress("processing");
  auto started = SteadyClock::now();
  // A bare file name has an empty parent path, which makeOutputDir accepts without creating
  // anything.
  if (auto s = makeOutputDir(std::filesystem::path(output).parent_path().string()); !s) {
    return Fail(renderStageError(s.error(), true));
  }
  // A percentage needs the song's length: measured only when someone follows it.
  RenderProgress follow;
  if (followsPercent()) {
    if (Result<double> length = ProbeAudioDuration(ctx_, input_); length && *length > 0) {
      // The encoder's position becomes a fraction of the whole: 45 seconds into a 180-second song
      // reports 0.25.
      follow = [this, total = *length](double seconds) { percent("processing", seconds / total); };
    }
  }
  auto rendered = renderCleanAudio(ctx_, input_, output, flagged, cfg().output_format, pieces, follow);
  // Service pieces are optional, so a render that fails with them is tried once without. Pieces
  // from a local manifest were asked for explicitly, and their failure is returned.
  if (!rendered && !cfg().instrumental_pieces && !pieces.empty()) {
    rendered = renderCleanAudio(ctx_, input_, output, flagged, cfg().output_format, {});
    instrumental_reason_ = "render_failed";
  }
  // The time covers both attempts and is added before the error check, so a failed render is
  // counted too.
  addSince(timings_.process, started);
  // ffmpeg's last report comes before the end of its encode: the finished render is the whole.
  if (rendered && follow) percent("processing", 1);
  if (!rendered) {
    return Fail(explainToolFailure(ctx_, input_, renderStageError(rendered.error(), false), "processing"));
  }
  return rendered;
}

void FileRun::ReportInstrumental(const CleanRender& rendered) {
  // This event is tied to local pieces; the fallback event below is sent for service runs as well,
  // with the last reason set.
  if (cfg().instrumental_pieces) env_.reporter.InstrumentalSpliced(input_, index_, rendered.used_pieces);
  env_.reporter.InstrumentalFallback(input_, index_, rendered.fallbacks, instrumental_reason_);
}

Result<TranscriptionResult> FileRun::transcribe(bool skip_preprocess) {
  progress("preprocessing");
  auto started = SteadyClock::now();
  Status admitted = admitTranscription(ctx_, env_);
  // The wait for admission is booked as preprocessing, even when it is refused. The work inside
  // transcribeFile counts as transcription.
  addSince(timings_.preprocess, started);
  if (!admitted) return Fail(admitted.error());
  progress("transcribing");
  started = SteadyClock::now();
  auto result = transcribeFile(
      ctx_, cfg(), input_, env_.api_key, skip_preprocess || cfg().no_preprocess,
      [this](const std::string& status) { progress(status); }, transcriptionFraction());
  addSince(timings_.transcribe, started);
  if (!result) return Fail(explainToolFailure(ctx_, input_, result.error(), "preprocessing"));
  return result;
}

bool FileRun::followsPercent() const { return env_.reporter.json_mode() || env_.reporter.ShowsLive(); }

void FileRun::percent(std::string_view stage, double fraction) {
  env_.reporter.Percent(input_, stage, index_, fraction);
}

std::function<void(double)> FileRun::transcriptionFraction() {
  if (!followsPercent()) return {};
  // An offline provider's share is the audio decoded, all within "transcribing".
  const Provider* provider = FindProvider(cfg().provider);
  // An unknown provider is treated like a remote one and takes the upload paths below.
  if (provider != nullptr && !provider->remote) {
    return [this](double fraction) { percent("transcribing", fraction); };
  }
  // In JSON the upload's percent events carry the stage "uploading" themselves.
  if (env_.reporter.json_mode()) return [this](double fraction) { percent("uploading", fraction); };
  // On the live display the upload shows as its own stage with a percentage; then the provider
  // works.
  return [this, sending = false](double fraction) mutable {
    // Reports of 0.4 and then 1 give the stage "uploading", 40 and 100 percent, then
    // "transcribing". A first report of 1 shows no upload at all, and a lower fraction after the
    // end opens the stage again.
    if (!sending && fraction < 1) {
      sending = true;
      progress("uploading");
    }
    if (sending) percent("uploading", fraction);
    if (sending && fraction >= 1) {
      sending = false;
      progress("transcribing");
    }
  };
}

bool detectionReusable(const CacheEntry& entry, const CLIConfig& cfg) {
  if (!entry.detection_done) return false;
  // The modes must match in both directions: an AI-reviewed entry does not serve a run without the
  // review, nor the reverse.
  if (!cfg.ai_review_enabled) return entry.detection_mode != "ai";
  return entry.detection_mode == "ai" &&
         entry.ai_config_hash == AIConfigHash(cfg.ai_base_url, cfg.ai_model, cfg.ai_instructions) &&
         entry.ai_status == "completed";
}

bool FileRun::canReuseDetection() const { return entry_ && detectionReusable(*entry_, cfg()); }

// `flagged` is a pointer because null and empty differ: null means that detection has not
// finished, an empty list that it finished and found nothing.
void FileRun::save(const std::vector<Word>& words, const std::vector<Word>* flagged,
                   const std::string& ai_status) {
  if (!use_cache_) return;
  CacheEntry entry;
  entry.input_path = input_;
  entry.words = words;
  if (flagged) entry.flagged = *flagged;
  entry.profanity = cfg().profanity_list_path;
  entry.allowlist = cfg().allowlist_path;
  entry.confidence_threshold = cfg().confidence_threshold;
  entry.bad_words_hash = DetectorBadWordsHash(&env_.detector);
  entry.allowlist_hash = DetectorAllowlistHash(&env_.detector);
  entry.detection_done = flagged != nullptr;
  entry.detection_mode = cfg().ai_review_enabled ? "ai" : "database";
  if (cfg().ai_review_enabled) {
    entry.ai_config_hash = AIConfigHash(cfg().ai_base_url, cfg().ai_model, cfg().ai_instructions);
  }
  if (flagged) entry.ai_status = ai_status;
  // Storing the id with its scope lets a later run judge whether the upload still fits its own
  // settings; both are empty when no usable upload exists.
  entry.instrumental_upload_id = upload_id_;
  entry.instrumental_upload_scope = upload_scope_;
  // A cache that cannot be written only costs a new transcription next time.
  (void)SaveCache(std::move(entry));
}

}  // namespace quelvox
