#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "progress/reporter.h"

namespace quelvox {

// The message of the error a file fails with when its instrumental was not ready in time.
inline constexpr std::string_view kInstrumentalPendingMessage =
    "Instrumental is still processing. Retry this track to keep waiting.";

// Marks the instrumental time-out error, which reportPipelineError reports with reason "timeout".
struct InstrumentalPending : ErrorPayload {};
Error InstrumentalPendingError();

// The stage of a failed file for its error event: "authentication", "song_too_long", "billing",
// "transient_error", "transcribing", "processing" or "unknown" (first matching rule).
std::string classifyErrorStage(const Error& err);

// The classified exit code of a failed file (1 to 4) for its error event.
int classifyErrorCode(const Error& err);

// The error event's message: the backend's message for a song-length refusal that has one, else
// the error's own message.
std::string errorEventMessage(const Error& err);

// Whether `text` contains "song_too_long" or "song_duration_unavailable".
bool mentionsSongLimit(std::string_view text);

// Writes the error event (or line) of a failed file, with the backend's fields when the error
// carries a backend error.
void reportPipelineError(Reporter& reporter, const std::string& path, int index, const Error& err);

}  // namespace quelvox
