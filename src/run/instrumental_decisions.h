#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "instrumental/piece.h"
#include "instrumental/remote.h"
#include "transcribe/word.h"

namespace quelvox {

// The decisions around the backend's instrumental service. Every outcome is a reason string (""
// means go ahead); none of them fails a file.

struct InstrumentalSource {
  bool use_service = false;
  std::string reason;
};

// The service is used only with the provider "quelvox", the effect "instrumental", no local
// manifest, no preloaded transcript, no dry run and an input of at most 15728640 bytes (a larger
// one gives "source-too-large"; one that cannot be looked up counts as small enough).
InstrumentalSource instrumentalSource(const CLIConfig& cfg, const std::string& input, bool preloaded);

// Hex SHA-256 of the backend base URL (trailing "/" removed; the default when empty), a zero
// byte and the API key: tells whether a stored upload belongs to the same server and account.
std::string instrumentalUploadScope(const CLIConfig& cfg, const std::string& api_key);

// The estimate preflight for re-transcribing a cached song: "preflight_failed" when no estimate
// can be made (no usable word span, no duration, no hash), else the preflight's reason.
std::string checkInstrumentalEstimate(const Context& ctx, const CLIConfig& cfg, const std::string& api_key,
                                      const std::string& input, const std::string& file_hash,
                                      const std::vector<Word>& flagged);

// The reason a failed repeated transcription gives: "source-too-large" (backend FILE_TOO_LARGE),
// "insufficient-credits" (DAILY_SONG_LIMIT, INSUFFICIENT_CREDITS), "not-eligible" (401, 403),
// "timeout" (a deadline exceeded), else "preparation_failed".
std::string instrumentalTranscriptionFailure(const Error& err);

struct InstrumentalPreparation {
  std::vector<InstrumentalPiece> pieces;
  std::string reason;
  std::function<void()> cleanup;  // removes downloaded pieces; may be empty
};

// The time one preparation may take: 49 minutes.
inline constexpr std::chrono::seconds kInstrumentalPreparationTime{2940};

// Prepares the instrumental pieces of a file's instrumental words: no words, no reason; another
// provider than "quelvox": "requires_quelvox_provider"; no upload: "stale-upload" (these three
// without a request and with nothing to clean up). Otherwise calls `on_start`, makes a
// "quelvox-instrumental-*" directory in the temporary directory ("preparation_failed" when it
// cannot) and runs prepareRemoteInstrumental in it under a deadline of 49 minutes. The clean-up
// removes the directory with every piece in it; the caller runs it on every path.
InstrumentalPreparation prepareBatchInstrumental(
    const Context& ctx, const CLIConfig& cfg, const std::string& api_key, const std::string& upload_id,
    const std::function<void()>& on_start, const InstrumentalRefresh& refresh, const std::vector<Word>& words,
    const std::vector<InstrumentalProgress>& progress, const InstrumentalSeams& seams = {});

}  // namespace quelvox
