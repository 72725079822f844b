/*
 * Decides from the configuration and the input's size whether the instrumental service applies to
 * a file, and expresses refusals as reason strings that callers can report. Nothing here keeps
 * state between calls.
 */
#include "cli/instrumental_decisions.h"

#include <filesystem>

#include "base/sha256.h"
#include "cli/inputs.h"

namespace quelvox {

InstrumentalSource instrumentalSource(const CLIConfig& cfg, const std::string& input, bool preloaded) {
  // When the service does not apply, the reason stays empty; only an input over the size limit
  // gets one.
  if (cfg.provider != "quelvox" || EffectOfAction(cfg.effect) != Effect::kInstrumental ||
      cfg.instrumental_pieces || preloaded || cfg.dry_run) {
    return {};
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(input, ec);
  if (!ec && static_cast<std::int64_t>(size) > kMaxInputBytes) return {false, "source-too-large"};
  return {true, ""};
}

std::string instrumentalUploadScope(const CLIConfig& cfg, const std::string& api_key) {
  std::string base = cfg.quelvox_api_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = kDefaultQuelvoxAPIBaseURL;
  std::string data = base;
  // The zero byte marks where the address ends: without it, "ab" with key "c" and "a" with key
  // "bc" would hash alike.
  data += '\0';
  data += api_key;
  return Sha256Hex(data);
}

std::string checkInstrumentalAvailability(const Context&, const CLIConfig&, const std::string&) {
  return "preflight_failed";
}

int instrumentalWordLimit() { return 0; }

InstrumentalPreparation prepareBatchInstrumental(const Context&, const CLIConfig& cfg, const std::string&,
                                                 const std::string& upload_id, const std::vector<Word>& words,
                                                 const std::function<void()>& on_start) {
  bool any = false;
  for (const auto& w : words) any = any || w.effect() == Effect::kInstrumental;
  if (!any) return {};
  if (cfg.provider != "quelvox") return {{}, "requires_quelvox_provider", {}};
  if (upload_id.empty()) return {{}, "stale-upload", {}};
  // Called only after the checks above, so a file with nothing to prepare never announces a start.
  if (on_start) on_start();
  return {{}, "preparation_failed", {}};
}

}  // namespace quelvox
