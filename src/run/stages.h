#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/review.h"
#include "base/context.h"
#include "base/error.h"
#include "cache/cache_entry.h"
#include "run/env.h"
#include "run/instrumental_decisions.h"
#include "run/render_clean.h"

namespace quelvox {

// The outcome of the detection stage: flagged words, review status and review error.
using Review = ReviewResult;

// Removes from `flagged` every word the render cannot cover (no window: WindowForWord), each with
// a "warning: " line through the diagnostics channel, so that no word is reported as covered
// while it stays audible.
void keepCoverable(std::vector<Word>& flagged);

// Detection as every mode that detects runs it: the bad-words detector and, when enabled, the AI
// review, then the configured effect attached to each flagged word (the one place it is
// attached) and the words that cannot be covered left out (keepCoverable). Fails only when the
// context ended during the review. The transcript itself is left unmarked, so a cached transcript
// carries no actions into a later detection with another list.
Result<Review> detectFlagged(const Context& ctx, const PipelineEnv& env, const std::vector<Word>& words,
                             const std::string& input, int index);

// Whether the entry's detection may serve a run under `cfg`: it is complete, and it was made
// with the AI review exactly when this run reviews, under the same AI settings.
bool detectionReusable(const CacheEntry& entry, const CLIConfig& cfg);

// Why the render stage failed: the output folder could not be made, or the render itself failed.
// The stage's error carries this payload and the failure as its cause.
struct RenderStageFailure : ErrorPayload {
  explicit RenderStageFailure(bool dir) : output_dir(dir) {}
  bool output_dir;
};

// One file's run through the stages, and the state it carries between them. Each stage writes
// its own progress events.
class FileRun {
 public:
  FileRun(const Context& ctx, const PipelineEnv& env, const std::string& input, int index);

  // Stage 1: the cache entry (only for the provider source, unless --force-transcribe), and the
  // instrumental service's availability when it takes part. A cached transcript whose times need
  // repair (RepairWordTimes) is repaired, and its cached detection is not reused. Fails only when
  // the context ended.
  Status LookUpCache();

  // Stage 2: the file's words: the cached transcript, the source's words, or a fresh
  // transcription (after the rate limiter admits it), which is cached at once. Provider and
  // limiter errors come back unchanged.
  Result<std::vector<Word>> ObtainWords();

  // Stage 3: the flagged words: the cached detection when it may be reused, the words file's own
  // actions, or detectFlagged; a complete detection is cached. With the instrumental service
  // available, the service's word limit is checked, and a cached transcript without a usable
  // upload is transcribed again (after the estimate preflight allows it) and its words replace
  // `words`; a failure of that transcription only sets a reason, unless the context ended.
  Result<Review> Detect(std::vector<Word>& words);

  // Stage 4: instrumental pieces for the flagged words: the local manifest's, or the service's.
  // Never fails; a reason says why the service could not help. Fails only when the context
  // ended or the instrumental is still being prepared.
  Result<InstrumentalPreparation> PrepareInstrumental(const std::vector<Word>& flagged);

  // Stage 5: the output folder and the render, retried without pieces when a render with
  // service pieces fails. Errors carry RenderStageFailure; their message is the failure's own for
  // a words file, else "failed to create output directory: <cause>. Check ..." or
  // "audio processing failed: <cause>. Check ...".
  Result<CleanRender> Render(const std::string& output, const std::vector<Word>& flagged,
                             const std::vector<InstrumentalPiece>& pieces);

  // Stage 6: the instrumental events after a render.
  void ReportInstrumental(const CleanRender& rendered);

  const StageTimings& timings() const { return timings_; }
  const std::string& instrumental_reason() const { return instrumental_reason_; }

 private:
  const CLIConfig& cfg() const { return env_.cfg; }
  WordOrigin origin() const { return env_.source.origin; }
  void progress(std::string_view stage) { env_.reporter.Progress(input_, stage, index_); }
  Result<TranscriptionResult> transcribe(bool skip_preprocess);
  // Whether percentages are shown (JSON events or a live display), so worth measuring.
  bool followsPercent() const;
  void percent(std::string_view stage, double fraction);
  // The transcription's fraction callback: the upload's or the local decode's; empty when
  // nobody follows percentages.
  std::function<void(double)> transcriptionFraction();
  bool canReuseDetection() const;
  Result<Review> runDetection(const std::vector<Word>& words);
  bool overWordLimit(const Review& review) const;
  Status checkInstrumental(std::vector<Word>& words, Review& review, bool& reused);
  Error renderStageError(const Error& cause, bool output_dir) const;
  void save(const std::vector<Word>& words, const std::vector<Word>* flagged, const std::string& ai_status);

  const Context& ctx_;
  const PipelineEnv& env_;
  const std::string& input_;
  const int index_;
  StageTimings timings_;
  bool use_cache_ = false;
  std::optional<CacheEntry> entry_;
  bool service_available_ = false;
  InstrumentalAvailability availability_;
  bool words_from_cache_ = false;  // the transcript is the cache entry's
  std::string instrumental_reason_;
  std::string upload_id_, upload_scope_, current_scope_;
};

}  // namespace quelvox
