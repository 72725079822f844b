#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "transcribe/assemblyai_client.h"
#include "transcribe/word.h"

namespace quelvox {

// The AssemblyAI provider (provider value "assemblyai").

// Transcribes `input_path` with the speech model "universal" in `language` (an empty language sends
// none: the service's default). Unless `no_preprocess` is set, a small mono intermediate (FLAC with
// `use_flac`, else Opus) is sent and removed on every way out. Writes "Transcribing file: <path>
// (size: <n> bytes)" before sending. `options` reach the client (tests). Fails with:
//   "assemblyai API key not set. Run 'quelvox setup' or export ASSEMBLY_API_KEY=..." (first)
//   "error preprocessing: <why>. Check that ffmpeg is installed and the input file is a supported
//    audio format."
//   "error opening file: <why>. Check that the file exists and is readable."
//   "error getting file info: <why>"
//   "transcription error: <the client's error>" (AssemblyAIClient::Transcribe, a transcript that
//    the service ended with status "error" included)
Result<AssemblyAITranscript> TranscribeAudioWithAssemblyAI(const Context& ctx, const std::string& input_path,
                                                           const std::string& api_key,
                                                           const std::string& language, bool no_preprocess,
                                                           bool use_flac,
                                                           const AssemblyAIClient::Options& options = {});

// The provider-independent result of a transcript: Provider "assemblyai", the text ("" when
// absent) and, in order, one Word per transcript word with its text ("" when absent), start and
// end in seconds (milliseconds / 1000; 0 when absent) and confidence (1.0 when absent). The word
// list is present even when empty; upload id, hash and raw stay empty.
TranscriptionResult normalizeAssemblyAI(const AssemblyAITranscript& transcript);

}  // namespace quelvox
