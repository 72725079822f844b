/*
 * Sends one audio file through the AssemblyAI client and turns the service's transcript into the
 * provider-independent result. WithPreparedAudio prepares the file and runs a callback on it,
 * which reads the bytes, sends them and leaves the transcript in a variable of the enclosing
 * function. Normalising is a separate step without input or output, so a caller can hold the
 * service's own transcript and convert it later.
 */
#include "transcribe/assemblyai.h"

#include <fmt/format.h>

#include <optional>

#include "base/files.h"
#include "base/logger.h"
#include "base/terminal_text.h"
#include "transcribe/upload.h"

namespace quelvox {

Result<AssemblyAITranscript> TranscribeAudioWithAssemblyAI(const Context& ctx, const std::string& input_path,
                                                           const std::string& api_key,
                                                           const std::string& language, bool no_preprocess,
                                                           bool use_flac,
                                                           const AssemblyAIClient::Options& options) {
  // Tested before any preparation, so a missing key costs no audio conversion.
  if (api_key.empty())
    return Fail("assemblyai API key not set. Run 'quelvox setup' or export ASSEMBLY_API_KEY=...");
  AssemblyAIClient client(api_key, options);
  AssemblyAIParams params;
  params.language_code = language;

  // The shared preparation hands back a TranscriptionResult; this provider's result is the
  // service's transcript, which the pipeline normalises, so it is kept aside here.
  std::optional<AssemblyAITranscript> transcript;
  auto sent = WithPreparedAudio(ctx, input_path, no_preprocess, use_flac,
                                [&](const PreparedAudio& audio) -> Result<TranscriptionResult> {
                                  // Must be read inside the callback, while the prepared
                                  // intermediate still exists.
                                  auto bytes = ReadFile(audio.path);
                                  if (!bytes) {
                                    return Fail(WithAdvice("error opening file", bytes.error(),
                                                           "Check that the file exists and is readable."));
                                  }
                                  Diagnostic(fmt::format("Transcribing file: {} (size: {} bytes)",
                                                         EscapeControls(audio.path), audio.size));
                                  auto t = client.Transcribe(ctx, *bytes, params);
                                  if (!t) return Fail(Wrap(t.error(), "transcription error"));
                                  transcript = std::move(*t);
                                  // The empty result only signals success to the helper; the real
                                  // one is in `transcript`.
                                  return TranscriptionResult{};
                                });
  if (!sent) return Fail(sent.error());
  // Relies on the helper succeeding only after the callback has run to its end, since that is what
  // fills `transcript`.
  return std::move(*transcript);
}

TranscriptionResult normalizeAssemblyAI(const AssemblyAITranscript& transcript) {
  TranscriptionResult r;
  r.provider = "assemblyai";
  r.text = transcript.text.value_or("");
  r.words.reserve(transcript.words.size());
  for (const AssemblyAIWord& w : transcript.words) {
    // Times go from milliseconds to seconds, so 1500 becomes 1.5. A word without a confidence
    // counts as fully certain, not as worthless.
    r.words.push_back(Word{.word = w.text.value_or(""),
                           .start = w.start_ms.value_or(0) / 1000,
                           .end = w.end_ms.value_or(0) / 1000,
                           .confidence = w.confidence.value_or(1.0)});
  }
  return r;
}

}  // namespace quelvox
