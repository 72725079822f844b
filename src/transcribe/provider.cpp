/*
 * Maps each provider name to the function that transcribes with it, along with its key,
 * environment variables and setup menu entry. Small adapters give the differing provider functions
 * one signature, so the table can hold them as plain function pointers. A caller finds a row with
 * FindProvider or Providers and passes it to TranscribeWithProvider, which calls the adapter and
 * repairs the word times of a successful answer.
 */
#include "transcribe/provider.h"

#include <array>

#include "transcribe/assemblyai.h"
#include "transcribe/elevenlabs.h"
#include "transcribe/local.h"
#include "transcribe/openai.h"
#include "transcribe/quelvox_backend.h"

namespace quelvox {

namespace {

Result<TranscriptionResult> transcribeOpenAI(const Context& ctx, const TranscribeRequest& r) {
  // Limits set in the request replace the client's defaults as a whole; they are not merged field
  // by field.
  return TranscribeAudio(ctx, r.input, r.api_key, r.language, r.no_preprocess, r.use_flac,
                         r.limits.value_or(OpenAIClient::kDefaultLimits), r.upload_fraction);
}

Result<TranscriptionResult> transcribeElevenLabs(const Context& ctx, const TranscribeRequest& r) {
  return TranscribeAudioWithElevenLabs(ctx, r.input, r.api_key, r.language, r.no_preprocess, r.use_flac,
                                       r.limits.value_or(kElevenLabsUploadLimits), r.upload_fraction);
}

Result<TranscriptionResult> transcribeAssemblyAI(const Context& ctx, const TranscribeRequest& r) {
  AssemblyAIClient::Options options;
  options.on_upload = UploadFraction(r.upload_fraction);
  options.seams = r.seams;
  auto transcript = TranscribeAudioWithAssemblyAI(ctx, r.input, r.api_key, r.language, r.no_preprocess,
                                                  r.use_flac, options);
  // The transcript comes back in AssemblyAI's own form, so an error has to leave here, before the
  // dereference below converts it to the common result.
  if (!transcript) return Fail(transcript.error());
  return normalizeAssemblyAI(*transcript);
}

Result<TranscriptionResult> transcribeBackend(const Context& ctx, const TranscribeRequest& r) {
  return TranscribeAudioWithQuelvoxBackendProgress(ctx, r.input, r.api_key, r.backend_base_url,
                                                   r.no_preprocess, r.language, r.use_flac, r.progress,
                                                   r.seams, r.upload_fraction);
}

Result<TranscriptionResult> transcribeLocal(const Context& ctx, const TranscribeRequest& r) {
  return TranscribeAudioLocally(ctx, r.input, r.language, r.local, r.upload_fraction);
}

// Row order sets what Providers and ProviderNames yield, while the number in each row is the menu
// choice: elevenlabs stands third but is choice 1. The local row has a null key field, so
// needs_key() is false, and its last value overrides the default `remote = true`.
const std::array<Provider, 5> kProviders = {{
    {"openai", "OpenAI API key", &CLIConfig::openai_api_key, "OPENAI_API_KEY", "OPENAI_BASE_URL",
     transcribeOpenAI, 2, "OpenAI Whisper"},
    {"assemblyai", "AssemblyAI API key", &CLIConfig::assemblyai_api_key, "ASSEMBLY_API_KEY",
     "ASSEMBLYAI_BASE_URL", transcribeAssemblyAI, 3, "AssemblyAI"},
    {"elevenlabs", "ElevenLabs API key", &CLIConfig::elevenlabs_api_key, "ELEVENLABS_API_KEY",
     "ELEVENLABS_BASE_URL", transcribeElevenLabs, 1, "ElevenLabs (default)"},
    {"quelvox", "Quelvox API key", &CLIConfig::quelvox_api_key, "QUELVOX_API_KEY", "QUELVOX_API_BASE_URL",
     transcribeBackend, 4, "Quelvox (via backend API)"},
    {"local", "", nullptr, "", "", transcribeLocal, 5, "Local (offline, no account; English, PocketSphinx)",
     false},
}};

}  // namespace

std::span<const Provider> Providers() { return kProviders; }

const Provider* FindProvider(std::string_view name) {
  // The loop variable must stay a reference: the returned pointer has to refer to the table's row,
  // not to a copy that dies with the loop.
  for (const Provider& p : kProviders) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

Result<TranscriptionResult> TranscribeWithProvider(const Provider& provider, const Context& ctx,
                                                   const TranscribeRequest& request) {
  auto result = provider.transcribe(ctx, request);
  // Repair runs here, after the adapter, so the adapters need no repair step of their own; a
  // failed result passes through unchanged.
  if (result) result->words = RepairWordTimes(std::move(result->words));
  return result;
}

std::string ProviderNames() {
  std::string out;
  for (const Provider& p : kProviders) {
    // `out` is empty only before the first name, so no separator leads or trails the list.
    if (!out.empty()) out += ", ";
    out += p.name;
  }
  return out;
}

}  // namespace quelvox
