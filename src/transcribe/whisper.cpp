#include "transcribe/whisper.h"

#include <fmt/format.h>

#ifdef QUELVOX_HAVE_WHISPER
#include <whisper.h>
#endif

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/gofmt.h"
#include "base/strings.h"

namespace quelvox {

#ifndef QUELVOX_HAVE_WHISPER

bool WhisperAvailable() { return false; }

Result<std::unique_ptr<SpeechDecoder>> NewWhisperDecoder(std::string_view, const WhisperOptions&) {
  return Fail("this build of quelvox has no whisper engine; use --local-engine pocketsphinx");
}

#else

namespace {

// Audio below this RMS (-60 dBFS) holds no word.
constexpr double kSilentRMS = 0.001;
// whisper's times count in hundredths of a second.
constexpr double kTick = 0.01;

// The whisper code of `language`: "" -> "en", "en-US" -> "en".
std::string whisperLanguage(std::string_view language) {
  std::string code = AsciiLower(language.substr(0, language.find_first_of("-_")));
  return code.empty() ? "en" : code;
}

// The word without the punctuation whisper writes around it ("damn," -> "damn", "\"Hey!\"" ->
// "Hey"); apostrophes and hyphens inside stay.
std::string_view unpunctuated(std::string_view w) {
  auto edge = [](char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0 && c != '\''; };
  while (!w.empty() && edge(w.front())) w.remove_prefix(1);
  while (!w.empty() && edge(w.back())) w.remove_suffix(1);
  return w;
}

bool hasLetterOrDigit(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || (c & 0x80); });
}

// Builds words from tokens: a token that starts with a space starts a word. A token's DTW time
// marks where its sound ends, so with DTW a word ends at its last token's time and starts at the
// time of the token before it (the segment's start for the first word), within the bounds a word of
// its length takes.
class WordBuilder {
 public:
  WordBuilder(double offset, bool dtw) : offset_(offset), dtw_(dtw) {}

  // Starts the words of a segment that starts at `t0` (whisper's ticks).
  void Segment(int64_t t0) {
    flush();
    last_dtw_ = t0;
  }

  void Add(std::string_view text, const whisper_token_data& data) {
    bool starts = text.empty() || text.front() == ' ' || current_.word.empty();
    if (starts && !current_.word.empty()) flush();
    std::string_view trimmed = TrimLeft(text);
    const int64_t end = dtw_ ? std::max(data.t_dtw, last_dtw_) : data.t1;
    if (current_.word.empty() && !trimmed.empty()) {
      current_.start = seconds(dtw_ ? last_dtw_ : data.t0);
    }
    last_dtw_ = end;
    if (trimmed.empty()) return;
    current_.word += trimmed;
    // The DTW time of punctuation lies in the pause after the word.
    if (!dtw_ || hasLetterOrDigit(trimmed) || tokens_ == 0) current_.end = seconds(end);
    p_sum_ += data.p;
    ++tokens_;
  }

  // Ends the words so far and returns them.
  std::vector<Word>& Done() {
    flush();
    return words_;
  }

 private:
  // How long a spoken word of `word`'s letters may last, and how short: DTW places the end of the
  // token before a word late after a pause, and too early for short words.
  static double longest(std::string_view word) {
    return std::max(0.2, 0.1 * static_cast<double>(word.size()));
  }
  static double shortest(std::string_view word) {
    return std::max(0.1, 0.06 * static_cast<double>(word.size()));
  }

  double seconds(int64_t ticks) const { return offset_ + static_cast<double>(ticks) * kTick; }

  static std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
  }

  // Keeps the word unless it is punctuation or part of a bracketed note.
  void flush() {
    std::string& w = current_.word;
    bool opens = !w.empty() && (w.front() == '[' || w.front() == '(');
    if (opens) in_note_ = true;
    bool keep = !in_note_ && hasLetterOrDigit(w);
    if (!w.empty() && (w.back() == ']' || w.back() == ')' || w.ends_with("].") || w.ends_with(").")))
      in_note_ = false;
    if (keep) {
      w = std::string(unpunctuated(w));
      current_.confidence = std::clamp(p_sum_ / std::max(1, tokens_), 0.0, 1.0);
      current_.end = std::max(current_.end, current_.start);
      if (dtw_) {
        current_.start = std::clamp(current_.start, current_.end - longest(w), current_.end - shortest(w));
      }
      if (!words_.empty()) current_.start = std::max(current_.start, words_.back().start);
      words_.push_back(std::move(current_));
    }
    current_ = Word{};
    p_sum_ = 0;
    tokens_ = 0;
  }

  double offset_;
  bool dtw_;
  int64_t last_dtw_ = 0;
  Word current_;
  double p_sum_ = 0;
  int tokens_ = 0;
  bool in_note_ = false;
  std::vector<Word> words_;
};

class WhisperDecoder final : public SpeechDecoder {
 public:
  WhisperDecoder(whisper_context* ctx, std::string language, const WhisperOptions& options)
      : ctx_(ctx),
        language_(std::move(language)),
        threads_(std::max(1, options.threads)),
        dtw_(options.dtw),
        held_samples_(static_cast<size_t>(std::max(6.0, options.held_seconds) * kSpeechSampleRate)),
        // Segments ending this close to the held audio's end may be cut short; they are decoded
        // again with the audio that follows.
        tail_samples_(held_samples_ / 6) {
    held_.reserve(held_samples_);
  }
  ~WhisperDecoder() override { whisper_free(ctx_); }
  WhisperDecoder(const WhisperDecoder&) = delete;
  WhisperDecoder& operator=(const WhisperDecoder&) = delete;

  void WatchCancel(const Context& ctx) override { cancel_ = &ctx; }

  Status Feed(std::span<const int16_t> samples) override {
    for (int16_t s : samples) {
      held_.push_back(static_cast<float>(s) / 32768.0F);
      if (held_.size() == held_samples_) {
        if (Status s2 = decode(false); !s2) return s2;
      }
    }
    return {};
  }

  Result<std::vector<Word>> Finish() override {
    if (Status s = decode(true); !s) return Fail(s.error());
    return std::move(words_);
  }

 private:
  whisper_full_params params() {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = threads_;
    p.language = language_.c_str();
    p.translate = false;
    p.token_timestamps = true;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.print_special = false;
    p.suppress_nst = true;
    p.abort_callback = [](void* self) {
      const Context* ctx = static_cast<WhisperDecoder*>(self)->cancel_;
      return ctx != nullptr && ctx->Done();
    };
    p.abort_callback_user_data = this;
    return p;
  }

  // Decodes the held audio. Unless it is the last, the segments that end in its tail are left for
  // the next decode, with the audio from the end of the last final segment.
  Status decode(bool last) {
    if (held_.empty()) return {};
    const int n = static_cast<int>(held_.size());
    if (whisper_full(ctx_, params(), held_.data(), n) != 0) {
      if (cancel_ != nullptr && cancel_->Done()) return Fail("whisper was stopped");
      return Fail("whisper could not decode the audio");
    }
    const int64_t tail_start = static_cast<int64_t>(n - (last ? 0 : tail_samples_)) / 160;
    size_t keep_from = last ? held_.size() : held_.size() - tail_samples_;
    WordBuilder builder(offset_, dtw_);
    bool any_final = false;
    for (int seg = 0; seg < whisper_full_n_segments(ctx_); ++seg) {
      const int64_t t1 = whisper_full_get_segment_t1(ctx_, seg);
      if (!last && t1 > tail_start) break;
      addSegment(builder, seg);
      any_final = true;
      keep_from = static_cast<size_t>(std::clamp<int64_t>(t1 * 160, 0, n));
    }
    if (!any_final && !last) keep_from = held_.size() - tail_samples_;
    // Each decode moves on by a sixth at least, even when whisper's times make no sense.
    if (!last) keep_from = std::max(keep_from, tail_samples_);
    for (Word& w : builder.Done()) {
      if (heard(w)) words_.push_back(std::move(w));
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(keep_from));
    offset_ += static_cast<double>(keep_from) / kSpeechSampleRate;
    return {};
  }

  // Whether the held audio has sound where `w` lies: whisper writes words ("you") over silence.
  bool heard(const Word& w) const {
    auto at = [&](double t) {
      double i = std::clamp((t - offset_) * kSpeechSampleRate, 0.0, static_cast<double>(held_.size()));
      return held_.begin() + static_cast<std::ptrdiff_t>(i);
    };
    auto from = at(w.start), to = at(w.end);
    if (from == to) return true;
    double sum = 0;
    for (auto it = from; it != to; ++it) sum += static_cast<double>(*it) * *it;
    return std::sqrt(sum / static_cast<double>(to - from)) >= kSilentRMS;
  }

  void addSegment(WordBuilder& builder, int seg) {
    builder.Segment(whisper_full_get_segment_t0(ctx_, seg));
    const whisper_token eot = whisper_token_eot(ctx_);
    for (int t = 0; t < whisper_full_n_tokens(ctx_, seg); ++t) {
      whisper_token_data data = whisper_full_get_token_data(ctx_, seg, t);
      // Special and timestamp tokens come after the end-of-text token.
      if (data.id >= eot) continue;
      builder.Add(whisper_full_get_token_text(ctx_, seg, t), data);
    }
    builder.Done();
  }

  whisper_context* ctx_;
  std::string language_;
  int threads_;
  bool dtw_;
  size_t held_samples_;
  size_t tail_samples_;
  const Context* cancel_ = nullptr;
  std::vector<float> held_;
  double offset_ = 0;  // seconds of the stream before held_[0]
  std::vector<Word> words_;
};

// The alignment heads of the model's size; the upper half of the text layers for sizes whose
// heads differ between versions (large).
whisper_alignment_heads_preset alignmentHeads(whisper_context* ctx) {
  const bool english = whisper_is_multilingual(ctx) == 0;
  const std::string_view size = whisper_model_type_readable(ctx);
  const struct {
    std::string_view size;
    whisper_alignment_heads_preset english, multilingual;
  } kHeads[] = {
      {"tiny", WHISPER_AHEADS_TINY_EN, WHISPER_AHEADS_TINY},
      {"base", WHISPER_AHEADS_BASE_EN, WHISPER_AHEADS_BASE},
      {"small", WHISPER_AHEADS_SMALL_EN, WHISPER_AHEADS_SMALL},
      {"medium", WHISPER_AHEADS_MEDIUM_EN, WHISPER_AHEADS_MEDIUM},
  };
  for (const auto& row : kHeads) {
    if (row.size == size) return english ? row.english : row.multilingual;
  }
  return WHISPER_AHEADS_N_TOP_MOST;
}

void quietLogs() {
  // whisper.cpp and ggml log every step to standard error; quelvox keeps its own diagnostics.
  static std::once_flag quiet;
  std::call_once(quiet, [] { whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr); });
}

}  // namespace

bool WhisperAvailable() { return true; }

Result<std::unique_ptr<SpeechDecoder>> NewWhisperDecoder(std::string_view language,
                                                         const WhisperOptions& options) {
  quietLogs();
  const std::string& path = options.model_path;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return Fail(fmt::format("cannot load the whisper model {}: no such file", Quote(path)));
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  if (options.dtw) {
    // The alignment heads depend on the model's size, which only the loaded model tells.
    whisper_context* probe = whisper_init_from_file_with_params_no_state(path.c_str(), cparams);
    if (probe == nullptr)
      return Fail(fmt::format("cannot load the whisper model {}: not a ggml whisper model", Quote(path)));
    cparams.dtw_token_timestamps = true;
    // whisper.cpp computes no DTW times with flash attention.
    cparams.flash_attn = false;
    cparams.dtw_aheads_preset = alignmentHeads(probe);
    cparams.dtw_n_top = std::max(1, whisper_model_n_text_layer(probe) / 2);
    whisper_free(probe);
  }
  whisper_context* ctx = whisper_init_from_file_with_params(path.c_str(), cparams);
  if (ctx == nullptr)
    return Fail(fmt::format("cannot load the whisper model {}: not a ggml whisper model", Quote(path)));
  std::string code = whisperLanguage(language);
  if (whisper_lang_id(code.c_str()) < 0 || (code != "en" && whisper_is_multilingual(ctx) == 0)) {
    whisper_free(ctx);
    return Fail(fmt::format("the whisper model {} does not know language {}", Quote(path), Quote(language)));
  }
  return std::unique_ptr<SpeechDecoder>(std::make_unique<WhisperDecoder>(ctx, code, options));
}

#endif

}  // namespace quelvox
