#include "transcribe/local.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "base/logger.h"
#include "base/s16_stream.h"
#include "media/duration.h"
#include "media/preprocess.h"
#include "media/tools.h"
#include "transcribe/pocketsphinx.h"
#include "transcribe/upload.h"

namespace quelvox {

namespace {

// Samples handed to the decoder at once: a quarter of a second.
constexpr size_t kFeedSamples = kSpeechSampleRate / 4;

// The map "0:a:0" has no trailing "?", so ffmpeg fails on an input without audio, and
// decodeFailure recognises that case by its message. The log level "error" keeps stderr to the
// lines worth quoting, and "-nostdin" stops ffmpeg from reading the terminal.
std::vector<std::string> decodeArgs(const std::string& input) {
  return {"-hide_banner",
          "-v",
          "error",
          "-nostdin",
          "-i",
          toolFileArg(input),
          "-map",
          "0:a:0",
          "-vn",
          "-ac",
          "1",
          "-ar",
          std::to_string(kSpeechSampleRate),
          "-flush_packets",
          "0",
          "-f",
          "s16le",
          "-c:a",
          "pcm_s16le",
          "pipe:1"};
}

Error preprocessingError(const Error& why) {
  return WithAdvice("error preprocessing", why,
                    "Check that ffmpeg is installed and the input file is a supported audio format.");
}

// Why ffmpeg failed, in the words a user can act on.
Error decodeFailure(const ToolRun& run) {
  if (run.stderr_text.find("matches no streams") != std::string::npos)
    return Error("the input has no audio stream", *run.error);
  return Error(fmt::format("error decoding audio for transcription: {}\nFFmpeg output: {}",
                           run.error->message(), toolErrorLines(run.stderr_text)),
               *run.error);
}

// The recogniser's model is made from 16 kHz speech: audio sampled lower lacks the upper band it
// listens to, and resampling cannot bring it back. A rate that cannot be read is not warned of;
// the decode then says what is wrong with the file.
void warnOfLowRate(const Context& ctx, const std::string& input) {
  Result<int> rate = ProbeSampleRate(ctx, input);
  if (!rate || *rate >= kSpeechSampleRate) return;
  Diagnostic(
      fmt::format("warning: {} is sampled at {} Hz: offline recognition is poor below 16 kHz, so "
                  "words may be missed; a remote provider may do better",
                  input, *rate));
}

std::string joinedText(const std::vector<Word>& words) {
  std::string text;
  for (const Word& w : words) {
    if (!text.empty()) text += ' ';
    text += w.word;
  }
  return text;
}

}  // namespace

Result<TranscriptionResult> TranscribeAudioLocally(const Context& ctx, const std::string& input_path,
                                                   const std::string& language, const SpeechEngine& engine,
                                                   const std::function<void(double)>& decoded) {
  if (auto err = ctx.Err()) return Fail(*err);
  auto made = engine(language);
  if (!made) return Fail(made.error());
  SpeechDecoder& decoder = **made;

  auto ffmpeg = resolveToolPath("ffmpeg");
  if (!ffmpeg) return Fail(preprocessingError(ffmpeg.error()));
  warnOfLowRate(ctx, input_path);

  // A decoder failure stops ffmpeg through this child context.
  Context run_ctx = ctx.WithCancel();
  decoder.WatchCancel(run_ctx);
  std::optional<Error> decode_error;
  S16Stream stream;
  std::vector<int16_t> pending;
  pending.reserve(kFeedSamples);
  auto feed = [&] {
    // After a cancellation the rest of the chunk in hand is dropped, not decoded.
    if (decode_error || run_ctx.Done()) pending.clear();
    if (pending.empty()) return;
    if (Status fed = decoder.Feed(pending); !fed) {
      decode_error = fed.error();
      run_ctx.Cancel();
    }
    pending.clear();
  };
  // The share decoded is measured against the header's length, which is only worth asking for
  // when someone follows it.
  double expected_samples = 0;
  if (decoded) {
    if (Result<double> length = ProbeAudioDuration(ctx, input_path); length && *length > 0)
      expected_samples = *length * kSpeechSampleRate;
  }
  double samples = 0;
  OutputHandlers handlers;
  handlers.stdout_data = [&](std::string_view bytes) {
    stream.Write(bytes, [&](int16_t sample) {
      pending.push_back(sample);
      ++samples;
      if (pending.size() == kFeedSamples) feed();
    });
    if (expected_samples > 0) decoded(std::min(1.0, samples / expected_samples));
  };
  ToolRun run = streamCommand(run_ctx, *ffmpeg, decodeArgs(input_path), handlers);

  if (auto err = ctx.Err()) return Fail(*err);
  if (decode_error) return Fail(Wrap(*decode_error, "error transcribing audio"));
  if (!run.ok()) return Fail(preprocessingError(decodeFailure(run)));
  feed();
  if (decode_error) return Fail(Wrap(*decode_error, "error transcribing audio"));
  auto words = decoder.Finish();
  if (auto err = ctx.Err()) return Fail(*err);
  if (!words) return Fail(Wrap(words.error(), "error transcribing audio"));
  // The header's length is an estimate; the decode that ended is the whole.
  if (expected_samples > 0) decoded(1);

  TranscriptionResult result;
  result.provider = "local";
  result.text = joinedText(*words);
  result.words = std::move(*words);
  return result;
}

Result<TranscriptionResult> TranscribeAudioLocally(const Context& ctx, const std::string& input_path,
                                                   const std::string& language, const LocalSettings& settings,
                                                   const std::function<void(double)>& decoded) {
  auto chosen = ChooseLocalEngine(settings);
  if (!chosen) return Fail(chosen.error());
  static std::once_flag noted;
  if (!chosen->note.empty()) std::call_once(noted, [&] { Diagnostic(chosen->note); });
  VerboseLine(chosen->name == "whisper" ? fmt::format("[local] engine: whisper, model {}, {} threads",
                                                      chosen->model, chosen->threads)
                                        : std::string("[local] engine: pocketsphinx"));
  return TranscribeAudioLocally(ctx, input_path, language, chosen->engine, decoded);
}

Result<TranscriptionResult> TranscribeAudioLocally(const Context& ctx, const std::string& input_path,
                                                   const std::string& language,
                                                   const std::function<void(double)>& decoded) {
  return TranscribeAudioLocally(
      ctx, input_path, language, [](std::string_view lang) { return NewPocketSphinxDecoder(lang); }, decoded);
}

}  // namespace quelvox
