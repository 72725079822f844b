/*
 * Exercises transcription on the local machine, where ffmpeg decodes the input and a speech
 * decoder receives the samples. Some tests use the real PocketSphinx engine on synthesised speech
 * whose word times are known, and compare the times within a tolerance. Others pass a SpeechEngine
 * that builds a FakeDecoder, which counts samples and can block or refuse, to observe the
 * streaming itself. In both, Feed takes the samples piece by piece and Finish then delivers the
 * words. The checks for leftover ffmpeg processes read /proc and so need Linux.
 */
#include "transcribe/local.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/audio.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transcribe/pocketsphinx.h"
#include "transcribe/provider.h"

namespace quelvox {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PocketSphinxWordTest, DropsMarkersAndPronunciationSuffixes) {
  // Markers in angle or square brackets and the empty segment give no word. A suffix is cut when
  // it is a number in parentheses after some text, so "a(12)" becomes "a". "(2)" stays whole
  // because nothing would be left, and "x(b)" because its suffix is not a number.
  const struct {
    const char* segment;
    std::optional<std::string> word;
  } cases[] = {
      {"<s>", std::nullopt},
      {"</s>", std::nullopt},
      {"<sil>", std::nullopt},
      {"[NOISE]", std::nullopt},
      {"[SPEECH]", std::nullopt},
      {"", std::nullopt},
      {"damn", "damn"},
      {"read(2)", "read"},
      {"a(12)", "a"},
      {"o'clock", "o'clock"},
      {"(2)", "(2)"},
      {"x(b)", "x(b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(pocketSphinxWord(c.segment), c.word) << c.segment;
}

TEST(PocketSphinxDecoderTest, RefusesOtherLanguagesAndMissingModels) {
  testing::TempDir empty;
  EXPECT_EQ(NewPocketSphinxDecoder("de").error().message(),
            "the local provider recognises English only (language \"de\"); use another provider for it");
  // The directory exists but holds no model files. The message has to name both the directory and
  // pocketsphinx-en-us.
  auto missing = NewPocketSphinxDecoder("en", {.model_dir = empty.path().string()});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              StartsWith("cannot load the PocketSphinx model from " + empty.path().string() + ": "));
  EXPECT_THAT(missing.error().message(), HasSubstr("pocketsphinx-en-us"));
}

// The first word spelled `text`, or nullptr.
const Word* findWord(const std::vector<Word>& words, const std::string& text) {
  auto it = std::find_if(words.begin(), words.end(), [&](const Word& w) { return w.word == text; });
  // The pointer refers into the caller's vector, so it is valid as long as that vector lives and
  // is not changed.
  return it == words.end() ? nullptr : &*it;
}

// Real speech through ffmpeg and PocketSphinx: a 44.1 kHz stereo MP3, as a user has, comes back
// with the profane word where flite put it, and nothing is written to disk on the way.
TEST(LocalProviderTest, FindsTheProfaneWordWhereItWasSpoken) {
  testing::TempDir dir, tmp;
  std::string wav = dir.file("speech.wav"), song = dir.file("song.mp3");
  // A pause before the sentence moves every time: times must count from the start of the file.
  auto truth = testing::MakeFliteSpeech(wav, "well damn that was a good day");
  // all=1 delays both channels of a stereo file, not just the first. The 1500 ms are the 1.5 s
  // added to the expected times below.
  testing::RunFFmpeg({"-i", wav, "-af", "adelay=1500:all=1", "-ar", "44100", "-ac", "2", "-y", song});
  // Set after the input has been made, so that the emptiness check at the end concerns the
  // transcription and not the setup.
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());

  // Goes through the provider lookup, so that the entry named "local" is tested along with the
  // engine.
  auto res = FindProvider("local")->transcribe(Context::Background(), {.input = song, .language = "en"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->provider, "local");
  const Word* damn = findWord(res->words, "damn");
  ASSERT_NE(damn, nullptr) << res->text;
  // truth[1] is "damn", the second word of the sentence. If flite spoke it at 0.4 s, it is
  // expected at 1.9 s, give or take 0.2 s.
  EXPECT_NEAR(damn->start, truth[1].start + 1.5, 0.2);
  EXPECT_NEAR(damn->end, truth[1].end + 1.5, 0.2);
  std::string joined;
  double previous = 0;
  for (const Word& w : res->words) {
    // Starts may be equal but must not go backwards, and as previous begins at 0, no start can be
    // negative.
    EXPECT_GE(w.start, previous) << w.word;
    EXPECT_GT(w.end, w.start) << w.word;
    EXPECT_TRUE(w.confidence >= 0 && w.confidence <= 1) << w.word << " " << w.confidence;
    previous = w.start;
    joined += (joined.empty() ? "" : " ") + w.word;
  }
  // The text must be exactly the words joined by single spaces, so the two cannot disagree.
  EXPECT_EQ(res->text, joined);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Speech that runs on is cut into utterances of bounded length; the words after each cut keep
// their times from the start of the stream.
TEST(LocalProviderTest, LongUtterancesAreCutAndKeepTheirTimes) {
  testing::TempDir dir;
  std::string wav = dir.file("speech.wav");
  auto truth =
      testing::MakeFliteSpeech(wav, "we walked along the river until the sun went down and then we sang");
  // Caps an utterance at one second, so that a single sentence has to be cut several times.
  SpeechEngine short_utterances = [](std::string_view lang) {
    return NewPocketSphinxDecoder(lang, {.max_utterance_seconds = 1.0});
  };
  auto res = TranscribeAudioLocally(Context::Background(), wav, "en", short_utterances);
  ASSERT_TRUE(res) << res.error().message();
  int placed = 0;
  for (const Word& w : res->words) {
    for (const auto& t : truth) {
      // Spelling alone is not enough: "we" and "the" occur twice in the sentence, and the times
      // decide which one was meant.
      if (t.word == w.word && std::abs(t.start - w.start) < 0.2 && std::abs(t.end - w.end) < 0.2) ++placed;
    }
  }
  std::string got;
  for (const Word& w : res->words) got += fmt::format("{} {:.2f}-{:.2f}, ", w.word, w.start, w.end);
  // Recognition is not perfect and a cut can cost a word, so half is enough: 7 of the 14 words
  // spoken.
  EXPECT_GE(placed, static_cast<int>(truth.size()) / 2) << got;
  // If times restarted at a cut, the last word would start near 0 and not near the end of the
  // sentence.
  EXPECT_GT(res->words.back().start, truth.back().start - 1.0) << got;
}

TEST(LocalProviderTest, SilenceGivesNoWordsAndAFileWithoutAudioAClearError) {
  testing::TempDir dir;
  std::string silent = dir.file("silent.wav"), video = dir.file("picture.mkv");
  testing::MakeSilence(silent, 2.0);
  // One second of black video without sound. ffmpeg can read this file, so the error has to be
  // about the absent audio stream and not about a damaged input.
  testing::RunFFmpeg({"-f", "lavfi", "-i", "color=c=black:s=32x32:d=1", "-c:v", "ffv1", "-y", video});

  auto quiet = TranscribeAudioLocally(Context::Background(), silent, "");
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_TRUE(quiet->words.empty());
  EXPECT_EQ(quiet->text, "");

  auto none = TranscribeAudioLocally(Context::Background(), video, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().message(),
      "error preprocessing: the input has no audio stream. Check that ffmpeg is installed and the input "
      "file is a supported audio format.");
}

// A stand-in engine: counts the samples it is fed, and can hold the first feed or refuse it.
class FakeDecoder : public SpeechDecoder {
 public:
  // Kept outside the decoder, which the transcription call owns and destroys, so a test can still
  // read the counts afterwards. It must outlive the decoder, which holds a reference. The atomic
  // members are shared between the test and a call running on another thread.
  struct Script {
    std::promise<void> first_feed;
    std::atomic<bool> release{false};
    // While this is set and release is not, Feed does not return. That holds up the stream, as a
    // slow engine would.
    bool hold = false;
    bool refuse = false;
    std::atomic<size_t> samples{0};
  };
  explicit FakeDecoder(Script& s) : s_(s) {}
  Status Feed(std::span<const int16_t> samples) override {
    // fetch_add returns the count before the addition, so 0 marks the first feed. The promise may
    // be fulfilled just once; a second set_value would throw.
    if (s_.samples.fetch_add(samples.size()) == 0) s_.first_feed.set_value();
    if (s_.refuse) return Fail("engine refused");
    while (s_.hold && !s_.release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {};
  }
  Result<std::vector<Word>> Finish() override {
    return std::vector<Word>{{.word = "hi", .start = 0, .end = 1}};
  }

 private:
  Script& s_;
};

// Processes whose command line mentions `needle`.
int processesMentioning(const std::string& needle) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries of /proc that are no process, or a process that has just ended, give an unreadable
    // file and thus an empty string, which does not match.
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel separates the arguments with NUL bytes; spaces make the line searchable as
    // ordinary text.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos && cmdline.find("ffmpeg") != std::string::npos) ++n;
  }
  return n;
}

// Cancelled while ffmpeg is still decoding (its pipe full behind a busy decoder): the call ends
// with the context's error and no ffmpeg is left running.
TEST(LocalProviderTest, CancellationEndsTheDecoderChild) {
  testing::TempDir dir;
  std::string input = dir.file("long-take.wav");
  testing::MakeSine(input, 20.0);
  FakeDecoder::Script script;
  script.hold = true;
  SpeechEngine engine = [&](std::string_view) -> Result<std::unique_ptr<SpeechDecoder>> {
    return std::make_unique<FakeDecoder>(script);
  };
  Context ctx = Context::Background().WithCancel();
  // launch::async is required: a deferred call would not start until get(), and the wait for the
  // first feed would last forever.
  auto call =
      std::async(std::launch::async, [&] { return TranscribeAudioLocally(ctx, input, "en", engine); });
  script.first_feed.get_future().wait();
  EXPECT_EQ(processesMentioning(input), 1);
  // Cancel before release: when Feed returns, the context has already ended. The other way round,
  // the decoder could take more of the stream before the cancellation.
  ctx.Cancel();
  script.release = true;
  auto res = call.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().has<Cancelled>()) << res.error().message();
  EXPECT_EQ(processesMentioning(input), 0);
  // Fewer samples than the full 20 s shows that the stream was cut short and not drained.
  EXPECT_LT(script.samples.load(), size_t{20 * kSpeechSampleRate});
}

TEST(LocalProviderTest, StreamsEverySampleAndStopsOnADecoderError) {
  testing::TempDir dir;
  std::string input = dir.file("tone.flac");
  // The input is 44.1 kHz stereo on purpose. The count expected below is that of one channel at
  // kSpeechSampleRate, so samples passed on without mixing or resampling would miss it by far.
  testing::MakeSine(input, 3.0, 440, 44100, 2);
  FakeDecoder::Script fine, refusing;
  refusing.refuse = true;
  for (FakeDecoder::Script* s : {&fine, &refusing}) {
    SpeechEngine engine = [&](std::string_view) -> Result<std::unique_ptr<SpeechDecoder>> {
      return std::make_unique<FakeDecoder>(*s);
    };
    auto res = TranscribeAudioLocally(Context::Background(), input, "en", engine);
    if (s == &fine) {
      ASSERT_TRUE(res) << res.error().message();
      // At 16 kHz, 3 s are 48000 samples, and the tolerance of 160 is 10 ms.
      EXPECT_NEAR(static_cast<double>(fine.samples.load()), 3.0 * kSpeechSampleRate, 160);
      EXPECT_EQ(res->text, "hi");
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), "error transcribing audio: engine refused");
    }
  }
  // Holds after the refused run too, where ffmpeg may still have had output to write.
  EXPECT_EQ(processesMentioning(input), 0);
}

// The recogniser hears little of audio sampled below its model's 16 kHz (3 of 15 words at
// 8 kHz), so the user is told before the poor transcript arrives; the file is still transcribed.
TEST(LocalProviderTest, InputSampledBelowSixteenKilohertzIsWarnedOf) {
  testing::TempDir dir;
  // Shared by all rates. Its sample count is not reset, so the promise is fulfilled in the first
  // case and not again.
  FakeDecoder::Script script;
  SpeechEngine engine = [&](std::string_view) -> Result<std::unique_ptr<SpeechDecoder>> {
    return std::make_unique<FakeDecoder>(script);
  };
  // 16000 is the boundary and is not warned of; the warning is for rates below it.
  const struct {
    int rate;
    bool warned;
  } cases[] = {{8000, true}, {11025, true}, {16000, false}, {44100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    std::string input = dir.file(fmt::format("call-{}.wav", c.rate));
    testing::MakeSine(input, 0.5, 440, c.rate, 1);
    testing::LogCapture log;
    auto res = TranscribeAudioLocally(Context::Background(), input, "en", engine);
    ASSERT_TRUE(res) << res.error().message();
    if (c.warned) {
      EXPECT_THAT(log.text(),
                  StartsWith("warning: " + input + " is sampled at " + std::to_string(c.rate) + " Hz: "));
      EXPECT_THAT(log.text(), HasSubstr("recognition is poor below 16 kHz"));
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

}  // namespace
}  // namespace quelvox
