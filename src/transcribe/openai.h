#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "transcribe/openai_client.h"
#include "transcribe/word.h"

namespace quelvox {

// The OpenAI Whisper provider (provider value "openai").
//
// Transcribes `input_path` with model "whisper-1" at <OpenAIBaseURL()>/audio/transcriptions,
// asking for word timestamps in `language` ("" means "en"). Unless `no_preprocess` is set, the
// audio is first turned into a small mono intermediate (FLAC with `use_flac`, else Opus), which is
// removed again on every way out; with `no_preprocess` the input itself is sent and nothing is
// deleted. The file streams from disk through PostAudioForm (same-origin redirects only). Writes
// the diagnostic "Processing file: <path> (size: <n> bytes)" before sending. `ctx` cancels the
// preparation and the request, and `limits` bound the request (OpenAIClient::kDefaultLimits: ten
// minutes in all, a stall of 60 s). Not retried. Fails with:
//   "openai API key not set. Run 'quelvox setup' or export OPENAI_API_KEY=..." (checked first)
//   "error preprocessing: <why>. Check that ffmpeg is installed and the input file is a supported
//    audio format."
//   "error opening file: <why>. Check that the file exists and is readable."
//   "error getting file info: <why>"
//   "error transcribing audio: <the client's error>" (network, HTTP error status, bad answer,
//    no answer within `limits` with a RequestTimeout; an HTTP error status keeps its HTTPStatus
//    payload in the chain, a cancelled context its Cancelled payload)
// The result has Provider "openai", the answer's text, the words of buildWhisperWords and, in
// `raw`, a WhisperResponse with the same text and words.
Result<TranscriptionResult> TranscribeAudio(const Context& ctx, const std::string& input_path,
                                            const std::string& api_key, const std::string& language,
                                            bool no_preprocess, bool use_flac,
                                            const UploadLimits& limits = OpenAIClient::kDefaultLimits,
                                            const std::function<void(double)>& upload_fraction = {});

// Turns Whisper's words into Words, in order, none dropped: confidence 1, text unchanged. A word
// with start != end keeps its times. A zero-length word gets NeedsReview, a review reason naming
// its reported time, and a window estimated from its neighbours' reported times and the mean
// length of the words that end after they start (0.3 s when there is none), widened to at least
// 0.4 s. A neighbour without such a span counts as ending at its start.
std::vector<Word> buildWhisperWords(const std::vector<OpenAIWord>& words);

}  // namespace quelvox
