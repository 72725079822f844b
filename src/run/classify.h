#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "progress/reporter.h"

namespace quelvox {

// The message of the error a file fails with when its instrumental was not ready in time.
inline constexpr std::string_view kInstrumentalPendingMessage =
    "Instrumental is still processing. Retry this track to keep waiting.";

// Marks the instrumental time-out error, which reportPipelineError reports with reason "timeout".
struct InstrumentalPending : ErrorPayload {};
Error InstrumentalPendingError();

// Marks an input that ffmpeg could not read as audio. The message names the file and ffmpeg's
// one-line reason; `stage` is where it was found: "preprocessing" or "processing".
struct UnreadableInput : ErrorPayload {
  explicit UnreadableInput(std::string s) : stage(std::move(s)) {}
  std::string stage;
};

// "<file> is not audio quelvox can read (ffmpeg: <reason>)", with UnreadableInput and `cause`.
Error UnreadableInputError(const std::string& file, std::string_view reason, std::string stage,
                           const Error& cause);

// The stage of a failed file for its error event: "authentication", "song_too_long", "billing",
// "transient_error", the UnreadableInput's stage, "transcribing", "processing" or "unknown"
// (first matching rule). A refusal for money (BillingRefusal, HTTP 402, the backend's credit
// codes) is "billing" even when its status is 429.
std::string classifyErrorStage(const Error& err);

// The classified exit code of a failed file (1 to 4) for its error event: 2 for a rejected key,
// 4 for billing and for an input that is not audio, 3 only when ffmpeg or ffprobe is missing or
// cannot be started, else 1.
int classifyErrorCode(const Error& err);

// Whether `err` says that ffmpeg or ffprobe is missing or could not be started: no run of the
// tool ended (no ProcessExit), and the message has media's "fork/exec" or "not found" text.
bool isMissingTool(const Error& err);

// The error event's message: the backend's message for a song-length refusal that has one, else
// the error's own message.
std::string errorEventMessage(const Error& err);

// Whether `text` contains "song_too_long" or "song_duration_unavailable".
bool mentionsSongLimit(std::string_view text);

// Writes the error event (or line) of a failed file, with the backend's fields when the error
// carries a backend error; a cancellation (IsCancellation) is the file's cancelled event instead.
void reportPipelineError(Reporter& reporter, const std::string& path, int index, const Error& err);

// The stage a file was in when a cancellation stopped it: found with error.find<StoppedIn>().
struct StoppedIn : ErrorPayload {
  explicit StoppedIn(std::string s) : stage(std::move(s)) {}
  std::string stage;
};

// Whether `err` is a cancellation (the run was interrupted or the batch stopped), not a deadline.
bool IsCancellation(const Error& err);

// The stage of a cancelled file (StoppedIn), "unknown" when none was recorded.
std::string StoppedStage(const Error& err);

}  // namespace quelvox
