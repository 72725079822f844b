/*
 * Turns a stream of speech samples into timed words with PocketSphinx. The factory checks the
 * language and the model files, builds the engine and opens the first utterance, so the decoder is
 * ready to feed. Feeding cuts the stream into utterances at silence or at a length limit and
 * gathers the words of each as it closes. Finishing closes the last utterance and hands over the
 * whole list.
 */
#include "transcribe/pocketsphinx.h"

#include <fmt/format.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "base/gofmt.h"
#include "base/strings.h"

#ifndef QUELVOX_POCKETSPHINX_MODELDIR
#define QUELVOX_POCKETSPHINX_MODELDIR "/usr/share/pocketsphinx/model"
#endif

namespace quelvox {

namespace {

// Samples per call into the engine: its speech/silence state is read after each (128 ms).
constexpr size_t kBlockSamples = 2048;

// Compared in lower case, so "EN-gb" and "en_US" pass while "eng" does not; an empty language
// counts as English.
bool isEnglish(std::string_view language) {
  std::string lower = AsciiLower(language);
  return lower.empty() || lower == "en" || lower.starts_with("en-") || lower.starts_with("en_");
}

class PocketSphinxDecoder final : public SpeechDecoder {
 public:
  // Takes ownership of both handles, and the destructor releases them. A limit under one second is
  // raised to one second, so utterances can't shrink to almost nothing.
  PocketSphinxDecoder(cmd_ln_t* config, ps_decoder_t* ps, double max_utterance_seconds)
      : config_(config),
        ps_(ps),
        frames_per_second_(static_cast<double>(cmd_ln_int32_r(config, "-frate"))),
        max_utterance_samples_(
            static_cast<size_t>(std::max(1.0, max_utterance_seconds) * kSpeechSampleRate)) {}
  ~PocketSphinxDecoder() override {
    ps_free(ps_);
    cmd_ln_free_r(config_);
  }
  // A copy would free the same engine handles twice.
  PocketSphinxDecoder(const PocketSphinxDecoder&) = delete;
  PocketSphinxDecoder& operator=(const PocketSphinxDecoder&) = delete;

  // Must succeed once before any samples are fed. Opening the stream here, and not per utterance,
  // keeps frame numbers running on across utterances.
  Status Start() {
    if (ps_start_stream(ps_) < 0 || ps_start_utt(ps_) < 0)
      return Fail("PocketSphinx could not start decoding");
    return {};
  }

  Status Feed(std::span<const int16_t> samples) override {
    while (!samples.empty()) {
      size_t n = std::min(kBlockSamples, samples.size());
      // The two FALSE flags ask for the search to run at once and say that the block is not a
      // whole utterance.
      if (ps_process_raw(ps_, samples.data(), n, FALSE, FALSE) < 0) {
        return Fail("PocketSphinx could not decode the audio");
      }
      samples = samples.subspan(n);
      utterance_samples_ += n;
      // An utterance ends at the first silence after speech, or when it grows too long; its words
      // are final then, and the engine's search starts afresh for the next one.
      bool in_speech = ps_get_in_speech(ps_) != 0;
      if (in_speech) in_utterance_ = true;
      // The length is checked only after a block, so a cut can overshoot by less than one block:
      // at 16 kHz a 30 s limit is 480000 samples, and full blocks reach it at the 235th, with
      // 481280.
      if ((!in_speech && in_utterance_) || utterance_samples_ >= max_utterance_samples_) {
        if (auto s = nextUtterance(); !s) return s;
      }
    }
    return {};
  }

  // Moves the word list out and leaves no utterance open, so this is the last call on a decoder.
  Result<std::vector<Word>> Finish() override {
    if (ps_end_utt(ps_) < 0) return Fail("PocketSphinx could not end the last utterance");
    collect();
    return std::move(words_);
  }

 private:
  Status nextUtterance() {
    in_utterance_ = false;
    utterance_samples_ = 0;
    if (ps_end_utt(ps_) < 0) return Fail("PocketSphinx could not end an utterance");
    // Words are read between the end and the next start, because starting an utterance discards
    // the results of the one before.
    collect();
    if (ps_start_utt(ps_) < 0) return Fail("PocketSphinx could not start an utterance");
    return {};
  }

  // Appends the words of the utterance just ended. Frames count from the start of the stream.
  void collect() {
    logmath_t* lmath = ps_get_logmath(ps_);
    // The engine frees the iterator when it steps past the last segment; leaving this loop early
    // would leak it.
    for (ps_seg_t* seg = ps_seg_iter(ps_); seg != nullptr; seg = ps_seg_next(seg)) {
      std::optional<std::string> text = pocketSphinxWord(ps_seg_word(seg));
      if (!text) continue;
      int first = 0, last = 0;
      ps_seg_frames(seg, &first, &last);
      int32 acoustic = 0, language = 0, backoff = 0;
      // The engine gives the posterior as a logarithm in its own base. The clamp keeps rounding
      // from pushing the confidence above 1.
      double posterior = logmath_exp(lmath, ps_seg_prob(seg, &acoustic, &language, &backoff));
      words_.push_back(Word{.word = std::move(*text),
                            .start = first / frames_per_second_,
                            .end = (last + 1) / frames_per_second_,
                            .confidence = std::clamp(posterior, 0.0, 1.0)});
    }
  }

  cmd_ln_t* config_;
  ps_decoder_t* ps_;
  double frames_per_second_;
  size_t max_utterance_samples_;
  // Counts silence too, so a long stretch without speech also restarts the utterance at the limit.
  size_t utterance_samples_ = 0;
  // True once speech was heard in this utterance; without it, leading silence would end an
  // utterance after every block.
  bool in_utterance_ = false;
  std::vector<Word> words_;
};

}  // namespace

std::optional<std::string> pocketSphinxWord(std::string_view segment) {
  if (segment.empty()) return std::nullopt;
  if ((segment.front() == '<' && segment.back() == '>') ||
      (segment.front() == '[' && segment.back() == ']')) {
    return std::nullopt;
  }
  if (segment.back() == ')') {
    size_t open = segment.rfind('(');
    // The suffix needs a word before it and at least one digit inside: "read(2)" has its bracket
    // at 4 and 4 + 2 < 7, so it is cut to "read", while "(2)" and "read()" stay whole.
    if (open != std::string_view::npos && open > 0 && open + 2 < segment.size() &&
        std::all_of(segment.begin() + static_cast<std::ptrdiff_t>(open) + 1, segment.end() - 1,
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
      segment = segment.substr(0, open);
    }
  }
  return std::string(segment);
}

Result<std::unique_ptr<SpeechDecoder>> NewPocketSphinxDecoder(std::string_view language,
                                                              const PocketSphinxOptions& options) {
  const std::string& model_dir = options.model_dir;
  if (!isEnglish(language)) {
    return Fail(
        fmt::format("the local provider recognises English only (language {}); use another provider for it",
                    Quote(language)));
  }
  // The engine logs every step to standard error; quelvox keeps its own diagnostics.
  static std::once_flag quiet;
  // Done before the first engine call below, and only once even when several threads create
  // decoders together.
  std::call_once(quiet, [] { err_set_logfp(nullptr); });

  namespace fs = std::filesystem;
  // The built-in directory gets "en-us" appended, a given one is used as it is. The acoustic model
  // is then a further "en-us" inside it.
  const fs::path dir =
      model_dir.empty() ? fs::path(QUELVOX_POCKETSPHINX_MODELDIR) / "en-us" : fs::path(model_dir);
  auto failure = [&](std::string_view why) {
    return Fail(
        fmt::format("cannot load the PocketSphinx model from {}: {}. Check that the pocketsphinx-en-us "
                    "package is installed.",
                    dir.string(), why));
  };
  const std::string hmm = (dir / "en-us").string();
  const std::string lm = (dir / "en-us.lm.bin").string();
  const std::string dict = (dir / "cmudict-en-us.dict").string();
  // Checking first lets the error name the missing file. The error_code form makes a path that
  // can't be examined count as missing instead of throwing.
  for (const std::string& part : {hmm + "/mdef", lm, dict}) {
    std::error_code ec;
    if (!fs::exists(part, ec)) return failure(fmt::format("{} is missing", part));
  }
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                 dict.c_str(), nullptr);
  if (config == nullptr) return failure("the engine refused its settings");
  ps_decoder_t* ps = ps_init(config);
  if (ps == nullptr) {
    cmd_ln_free_r(config);
    return failure("the engine refused the model");
  }
  // The decoder owns config and ps from here on, so a failed Start frees both through its
  // destructor.
  auto decoder = std::make_unique<PocketSphinxDecoder>(config, ps, options.max_utterance_seconds);
  if (auto started = decoder->Start(); !started) return Fail(started.error());
  return std::unique_ptr<SpeechDecoder>(std::move(decoder));
}

}  // namespace quelvox
