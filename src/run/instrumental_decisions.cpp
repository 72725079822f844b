/*
 * Chooses whether a song uses the backend's instrumental service, puts its refusals into reason
 * strings and fetches the pieces. instrumentalSource rules on settings and file size without a
 * request, while checkInstrumentalEstimate needs an estimate before it asks the backend.
 * prepareBatchInstrumental downloads into a directory of its own, which belongs to the caller
 * until `cleanup` is run. No state is kept between calls.
 */
#include "run/instrumental_decisions.h"

#include <stdlib.h>

#include <filesystem>

#include "base/sha256.h"
#include "base/strings.h"
#include "base/temporaries.h"
#include "net/backend.h"
#include "net/retry.h"

namespace quelvox {

InstrumentalSource instrumentalSource(const CLIConfig& cfg, const std::string& input, bool preloaded) {
  // `use_service` false has two meanings: with an empty reason the service does not apply to this
  // file, with a reason it would have applied but for the size.
  if (cfg.provider != "quelvox" || EffectOfAction(cfg.effect) != Effect::kInstrumental ||
      cfg.instrumental_pieces || preloaded || cfg.dry_run) {
    return {};
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(input, ec);
  if (!ec && static_cast<std::int64_t>(size) > kMaxInstrumentalSourceBytes) {
    return {false, std::string(kReasonSourceTooLarge)};
  }
  return {true, ""};
}

std::string instrumentalUploadScope(const CLIConfig& cfg, const std::string& api_key) {
  std::string base = cfg.quelvox_api_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = kDefaultQuelvoxAPIBaseURL;
  std::string data = base;
  // The zero byte marks where the URL ends. Without it, base "ab" with key "c" and base "a" with
  // key "bc" would give the same hash.
  data += '\0';
  data += api_key;
  return Sha256Hex(data);
}

std::string checkInstrumentalEstimate(const Context& ctx, const CLIConfig& cfg, const std::string& api_key,
                                      const std::string& input, const std::string& file_hash,
                                      const std::vector<Word>& flagged) {
  auto estimate = EstimateInstrumentalFile(ctx, input, file_hash, cfg.language, flagged);
  if (!estimate) return std::string(kReasonPreflightFailed);
  return CheckInstrumentalAvailability(ctx, cfg.quelvox_api_base_url, api_key, &*estimate, nullptr);
}

std::string instrumentalTranscriptionFailure(const Error& err) {
  // The backend's own codes come before IsAuthError, so a credit refusal sent with status 403
  // still gives "insufficient-credits" and not "not-eligible".
  if (const auto* be = err.find<quelvoxBackendError>()) {
    if (be->backend_error == "FILE_TOO_LARGE") return std::string(kReasonSourceTooLarge);
    if (be->code == "DAILY_SONG_LIMIT" || be->code == "INSUFFICIENT_CREDITS") {
      return std::string(kReasonInsufficientCredits);
    }
  }
  if (IsAuthError(err)) return std::string(kReasonNotEligible);
  const auto* cancelled = err.find<Cancelled>();
  // Only a passed deadline is a time-out; a plain cancellation falls through to
  // "preparation_failed".
  if (cancelled != nullptr && cancelled->deadline_exceeded) return std::string(kReasonTimeout);
  return std::string(kReasonPreparationFailed);
}

InstrumentalPreparation prepareBatchInstrumental(
    const Context& ctx, const CLIConfig& cfg, const std::string& api_key, const std::string& upload_id,
    const std::function<void()>& on_start, const InstrumentalRefresh& refresh, const std::vector<Word>& words,
    const std::vector<InstrumentalProgress>& progress, const InstrumentalSeams& seams) {
  bool any = false;
  for (const auto& w : words) any = any || w.effect() == Effect::kInstrumental;
  if (!any) return {};
  if (cfg.provider != "quelvox") return {{}, std::string(kReasonRequiresQuelvoxProvider), {}};
  if (upload_id.empty()) return {{}, std::string(kReasonStaleUpload), {}};
  if (on_start) on_start();

  std::string dir = TempFileTemplate("quelvox-instrumental-");
  // mkdtemp writes the final name into `dir` itself, so the clean-up below, which copies `dir`,
  // has to be created after this call.
  if (::mkdtemp(dir.data()) == nullptr) return {{}, std::string(kReasonPreparationFailed), {}};
  auto cleanup = [dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };

  Clock& clock = seams.clock ? *seams.clock : RealClock();
  // The context ends a request in flight at the deadline; the clock's deadline ends the waits
  // (the two agree on the real clock; a test's clock reaches its deadline in microseconds).
  Context prep_ctx = ctx.WithTimeout(kInstrumentalPreparationTime);
  std::string base_url = BackendBaseURL(cfg.quelvox_api_base_url);
  RemoteInstrumentalOptions opts;
  opts.words = words;
  opts.download_dir = dir;
  opts.refresh = refresh;
  opts.progress = progress;
  opts.deadline = clock.Now() + kInstrumentalPreparationTime;
  opts.allow_http_downloads = AsciiLower(base_url).starts_with("http://");
  opts.seams = seams;
  // Has to follow the copy of `seams`, which would overwrite it, so that the waits use the same
  // clock that `deadline` was computed from.
  opts.seams.clock = &clock;
  RemoteInstrumentalResult result = prepareRemoteInstrumental(
      prep_ctx, BackendHttpClient(std::chrono::milliseconds(0)), base_url, api_key, upload_id, opts);
  prep_ctx.Cancel();  // ends its deadline watcher
  // The clean-up is handed over even when `reason` is set, since the directory exists by then
  // whatever became of the download.
  return {std::move(result.pieces), std::move(result.reason), cleanup};
}

}  // namespace quelvox
