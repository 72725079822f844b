/*
 * Turns a failed file's Error into what its event shows: a stage, an exit code, a message and the
 * backend's fields. Typed payloads and the lower-cased message text both count as evidence,
 * because an error may reach this code with its text alone. reportPipelineError ties the parts
 * together: it settles cancellation first, then the instrumental time-out, and sends the rest
 * through the stage, message and code functions. Stage and code are worked out apart, each by its
 * own order of rules, so a new kind of error needs a place in both.
 */
#include "run/classify.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "media/process.h"
#include "net/backend.h"
#include "net/retry.h"
#include "transcribe/upload.h"

namespace quelvox {
namespace {

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

bool IsBillingCode(const Error& err) {
  const auto* b = err.find<quelvoxBackendError>();
  return b && (b->code == "DAILY_SONG_LIMIT" || b->code == "INSUFFICIENT_CREDITS");
}

// A provider's answer that only money mends, whatever its status says otherwise.
bool IsBillingRefusal(const Error& err) { return err.has<BillingRefusal>() || statusCodeOf(err) == 402; }

// `lower` must already be lower-cased: the backend's "INSUFFICIENT_CREDITS" matches only after
// AsciiLower.
bool MentionsBilling(const std::string& lower) {
  return Contains(lower, "insufficient_credits") || Contains(lower, "not enough credits") ||
         Contains(lower, "daily_song_limit");
}

}  // namespace

Error InstrumentalPendingError() {
  return Error::Typed(std::string(kInstrumentalPendingMessage), InstrumentalPending());
}

Error UnreadableInputError(const std::string& file, std::string_view reason, std::string stage,
                           const Error& cause) {
  return Error::Typed(fmt::format("{} is not audio quelvox can read (ffmpeg: {})", file, reason),
                      UnreadableInput(std::move(stage)), cause);
}

bool isMissingTool(const Error& err) {
  // A ProcessExit means the tool did start, so a "not found" in its message concerns something
  // else, such as a file.
  if (err.has<ProcessExit>()) return false;
  std::string msg = AsciiLower(err.message());
  bool tool = Contains(msg, "ffmpeg") || Contains(msg, "ffprobe");
  return tool && (Contains(msg, "fork/exec") || Contains(msg, "not found"));
}

bool mentionsSongLimit(std::string_view text) {
  return text.find("song_too_long") != std::string_view::npos ||
         text.find("song_duration_unavailable") != std::string_view::npos;
}

std::string classifyErrorStage(const Error& err) {
  if (IsAuthError(err)) return "authentication";
  if (IsSongLimitRefusal(err)) return "song_too_long";
  // Must stay ahead of IsRetryable: a spent daily limit can arrive with status 429 and would
  // otherwise be labelled "transient_error".
  if (IsBillingCode(err) || IsBillingRefusal(err)) return "billing";
  if (IsRetryable(err)) return "transient_error";
  // Read before the text rules, because the message of UnreadableInputError contains "ffmpeg" and
  // would turn a "preprocessing" stage into "processing".
  if (const auto* unreadable = err.find<UnreadableInput>()) return unreadable->stage;
  std::string msg = AsciiLower(err.message());
  if (mentionsSongLimit(msg)) return "song_too_long";
  if (MentionsBilling(msg)) return "billing";
  if (Contains(msg, "transcribing") || Contains(msg, "transcription")) return "transcribing";
  if (Contains(msg, "ffmpeg") || Contains(msg, "audio processing")) return "processing";
  return "unknown";
}

int classifyErrorCode(const Error& err) {
  if (IsAuthError(err)) return 2;
  std::string msg = AsciiLower(err.message());
  if (IsSongLimitRefusal(err) || mentionsSongLimit(msg)) return 1;
  if (IsBillingCode(err) || IsBillingRefusal(err) || MentionsBilling(msg)) return 4;
  // Asked before isMissingTool: ffmpeg's reason is part of the message, and one that holds "not
  // found" would otherwise give 3 instead of 4.
  if (err.has<UnreadableInput>()) return 4;
  if (isMissingTool(err)) return 3;
  return 1;
}

std::string errorEventMessage(const Error& err) {
  if (IsSongLimitRefusal(err)) {
    if (const auto* b = err.find<quelvoxBackendError>(); b && !b->message.empty()) return b->message;
  }
  return err.message();
}

bool IsCancellation(const Error& err) {
  const Cancelled* c = err.find<Cancelled>();
  return c != nullptr && !c->deadline_exceeded;
}

std::string StoppedStage(const Error& err) {
  const StoppedIn* s = err.find<StoppedIn>();
  return s != nullptr ? s->stage : "unknown";
}

void reportPipelineError(Reporter& reporter, const std::string& path, int index, const Error& err) {
  if (IsCancellation(err)) {
    reporter.Cancelled(path, StoppedStage(err), index);
    return;
  }
  // Only the time-out value itself, not a wrapped copy, is reported as a time-out.
  if (dynamic_cast<const InstrumentalPending*>(err.payload())) {
    // Filled in by hand, since the general path has no rule for this payload: the message matches
    // none of the text rules in classifyErrorStage.
    ErrorRecord record;
    record.reason = "timeout";
    record.file = path;
    record.stage = "preparing_instrumental";
    record.error = err.message();
    record.code = 1;
    record.index = index;
    reporter.reportError(err.message(), record);
    return;
  }
  ErrorExtras extras;
  if (const auto* b = err.find<quelvoxBackendError>()) {
    extras.backend_error = b->backend_error;
    extras.backend_code = b->code;
    extras.display = b->message;
  }
  reporter.Error(path, classifyErrorStage(err), errorEventMessage(err), classifyErrorCode(err), index,
                 extras);
}

}  // namespace quelvox
