/*
 * Leads from a run's shared settings to the words of a file: the default word source, the wait for
 * the request limiter and the call to the configured provider. Admission and transcription are
 * separate steps; transcribeFile does not touch the limiter, so its caller has to be admitted
 * first.
 */
#include "run/env.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/strings.h"
#include "transcribe/provider.h"

namespace quelvox {

const WordSource& ProviderWords() {
  // A static object, because PipelineEnv keeps only a reference to its source.
  static const WordSource source;
  return source;
}

Status admitTranscription(const Context& ctx, const PipelineEnv& env) {
  const Provider* provider = FindProvider(env.cfg.provider);
  // An unknown name waits like a remote provider; transcribeFile is what refuses it.
  if (provider && !provider->remote) return {};
  return env.limiter.Wait(ctx);
}

Result<TranscriptionResult> transcribeFile(const Context& ctx, const CLIConfig& cfg, const std::string& input,
                                           const std::string& api_key, bool no_preprocess,
                                           const std::function<void(const std::string&)>& progress,
                                           const std::function<void(double)>& upload_fraction) {
  const Provider* provider = FindProvider(cfg.provider);
  if (!provider) return Fail(fmt::format("unknown transcription provider: {}", Quote(cfg.provider)));
  TranscribeRequest request;
  request.input = input;
  request.api_key = api_key;
  request.language = cfg.language;
  request.no_preprocess = no_preprocess;
  request.use_flac = cfg.use_flac_intermediate;
  request.backend_base_url = cfg.quelvox_api_base_url;
  request.local = LocalSettingsOf(cfg);
  request.progress = progress;
  request.upload_fraction = upload_fraction;
  auto result = TranscribeWithProvider(*provider, ctx, request);
  // Without word timings nothing can be placed: rendering would keep every profane word and a
  // cached copy would keep later runs from muting them too.
  if (result && result->words.empty() && !TrimSpace(result->text).empty()) {
    return Fail(
        fmt::format("transcription provider {} returned text but no word timings, so no word can be "
                    "placed. Check that the server supports word-level timestamps.",
                    Quote(cfg.provider)));
  }
  return result;
}

}  // namespace quelvox
