/*
 * Gets a transcript with word times from OpenAI's Whisper and turns its words into the program's
 * own Word type. TranscribeAudio checks the key, lets WithPreparedAudio run the request on the
 * prepared audio, then hands the answer's words to buildWhisperWords. There a word whose start
 * equals its end gets an estimated window and a mark for review. The estimate needs both
 * neighbours and the mean word length, so conversion works on the complete list.
 */
#include "transcribe/openai.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/logger.h"
#include "base/terminal_text.h"
#include "media/duration.h"
#include "net/base_url.h"
#include "transcribe/upload.h"

namespace quelvox {

namespace {

constexpr const char* kPrompt =
    "Please focus on accurate word-level timestamps. Each word's timing should be precise.";

// Whether Whisper gave `w` a real span. A word without an end (0) has none either.
bool isTimed(const OpenAIWord& w) { return w.end > w.start; }

// The estimated window of the zero-length word at `i`, from its neighbours as reported. A
// neighbour without a span is taken to end where it starts.
std::pair<double, double> estimateWindow(const std::vector<OpenAIWord>& words, size_t i, double mean) {
  double t = words[i].start;
  double half = 0.5 * mean;
  auto lengthOr = [mean](const OpenAIWord& w) { return isTimed(w) ? w.end - w.start : mean; };
  // These defaults stand in for a missing neighbour: the first word keeps prev_end at t and the
  // last keeps next_start at t.
  double prev_end = t, prev_len = mean, next_start = t, next_len = mean;
  if (i > 0) {
    prev_end = isTimed(words[i - 1]) ? words[i - 1].end : words[i - 1].start;
    prev_len = lengthOr(words[i - 1]);
  }
  if (i + 1 < words.size()) {
    next_start = words[i + 1].start;
    next_len = lengthOr(words[i + 1]);
  }
  double start, end;
  if (prev_end != next_start) {
    // The window spans from one neighbour to the other, plus half a mean word and 0.15 s on each
    // side. With a mean of 0.3, a previous end of 1.0 and a next start of 1.5, it is 0.7 to 1.8.
    start = std::max(0.0, prev_end - half - 0.15);
    end = next_start + half + 0.15;
  } else {
    // The neighbours meet at one point, so the width comes from their lengths: 0.4 and 0.2 give g
    // = 0.3, and a word at 2.0 gets 1.7 to 2.3. A lone word also lands here.
    double g = 0.5 * (0.3 + (prev_len + next_len) * 0.5);
    start = std::max(0.0, t - g);
    end = t + g;
  }
  return EnsureMinDuration(start, end);
}

}  // namespace

std::vector<Word> buildWhisperWords(const std::vector<OpenAIWord>& words) {
  double sum = 0;
  int timed = 0;
  for (const auto& w : words) {
    if (isTimed(w)) {
      sum += w.end - w.start;
      ++timed;
    }
  }
  // The fallback also avoids dividing by zero when no word has a span.
  double mean = timed > 0 ? sum / timed : 0.3;

  std::vector<Word> out;
  out.reserve(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    Word w{.word = words[i].word, .start = words[i].start, .end = words[i].end, .confidence = 1.0};
    if (words[i].start == words[i].end) {
      // Reads the reported `words`, not `out`, so one estimate never feeds the next in a run of
      // zero-length words.
      std::tie(w.start, w.end) = estimateWindow(words, i, mean);
      w.needs_review = true;
      w.review_reason =
          fmt::format("Word has uncertain timing (Whisper reported {:.3f}s). Muting window is estimated.",
                      words[i].start);
    }
    out.push_back(std::move(w));
  }
  return out;
}

Result<TranscriptionResult> TranscribeAudio(const Context& ctx, const std::string& input_path,
                                            const std::string& api_key, const std::string& language,
                                            bool no_preprocess, bool use_flac, const UploadLimits& limits,
                                            const std::function<void(double)>& upload_fraction) {
  if (api_key.empty())
    return Fail("openai API key not set. Run 'quelvox setup' or export OPENAI_API_KEY=...");
  OpenAIClient client(api_key, OpenAIBaseURL(), limits);
  return WithPreparedAudio(
      ctx, input_path, no_preprocess, use_flac,
      [&](const PreparedAudio& audio) -> Result<TranscriptionResult> {
        Diagnostic(
            fmt::format("Processing file: {} (size: {} bytes)", EscapeControls(audio.path), audio.size));
        auto answer = client.CreateTranscription(ctx, {.file_path = audio.path,
                                                       .model = "whisper-1",
                                                       .prompt = kPrompt,
                                                       .response_format = "verbose_json",
                                                       .language = language.empty() ? "en" : language,
                                                       .timestamp_granularities = {"word"},
                                                       .on_upload = UploadFraction(upload_fraction)});
        if (!answer) return Fail(Wrap(answer.error(), "error transcribing audio"));

        TranscriptionResult result;
        result.provider = "openai";
        result.text = answer->text;
        result.words = buildWhisperWords(answer->words);
        // Copied from `result`, so `raw` holds the estimated windows too, not Whisper's
        // zero-length times.
        result.raw = WhisperResponse{result.text, result.words};
        return result;
      });
}

}  // namespace quelvox
