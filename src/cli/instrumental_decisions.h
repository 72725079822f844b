#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "instrumental/piece.h"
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

// The availability preflight of the service: "" when available, else its reason. This build has
// no client for the service, so it answers "preflight_failed".
std::string checkInstrumentalAvailability(const Context& ctx, const CLIConfig& cfg,
                                          const std::string& api_key);

// The most flagged words the service takes for one file (0: no limit known).
int instrumentalWordLimit();

struct InstrumentalPreparation {
  std::vector<InstrumentalPiece> pieces;
  std::string reason;
  std::function<void()> cleanup;  // removes downloaded pieces; may be empty
};

// Prepares the instrumental pieces of a file's instrumental words: no words, no reason; another
// provider than "quelvox": "requires_quelvox_provider"; no upload: "stale-upload". This build
// has no client for the service, so a preparation that gets further gives "preparation_failed".
InstrumentalPreparation prepareBatchInstrumental(const Context& ctx, const CLIConfig& cfg,
                                                 const std::string& api_key, const std::string& upload_id,
                                                 const std::vector<Word>& words,
                                                 const std::function<void()>& on_start);

}  // namespace quelvox
