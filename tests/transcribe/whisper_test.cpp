/*
 * Tests how a whisper model is found on disk, how the choice between whisper and PocketSphinx
 * falls, and what real decodes return. The search and choice tests run against temporary folders
 * with dummy files, so only paths and names matter there. The decoder tests need an installed
 * model and skip without one. Those that decode make their audio on the spot, wrap
 * NewWhisperDecoder in a SpeechEngine lambda and pass it to TranscribeAudioLocally, which calls it
 * with the language.
 */
#include "transcribe/whisper.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "support/audio.h"
#include "support/temp_dir.h"
#include "transcribe/local.h"
#include "transcribe/local_engine.h"

namespace quelvox {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A home and data folders of the test's own, so that the search sees only what the test puts there.
struct DataDirs {
  // Declared before the overrides because their initializers read both paths. Members are
  // destroyed in reverse order, so the overrides end before the folders do.
  testing::TempDir home, system;
  testing::ScopedEnv home_env{"HOME", home.path().string()};
  // Unset, so that the user folder is derived from HOME as .local/share.
  testing::ScopedEnv data_home{"XDG_DATA_HOME", std::nullopt};
  // The relative entry comes first on purpose: the search must ignore it, and the first test
  // expects only the absolute folder in the list.
  testing::ScopedEnv data_dirs{"XDG_DATA_DIRS", "relative/dir:" + system.path().string()};

  std::string userModel(const std::string& name) const {
    return home.Write(".local/share/quelvox/models/" + name, "not a model");
  }
  std::string systemModel(const std::string& name) const {
    return system.Write("quelvox/models/" + name, "not a model");
  }
};

TEST(WhisperModelSearchTest, UserFolderFirstThenDataDirsInNameOrder) {
  DataDirs dirs;
  // Neither models folder exists yet. The search then gives an empty string, while
  // WhisperModelDirs still lists both folders.
  EXPECT_EQ(FindWhisperModel(), "");
  EXPECT_THAT(WhisperModelDirs(),
              ::testing::ElementsAre((dirs.home.path() / ".local/share/quelvox/models").string(),
                                     (dirs.system.path() / "quelvox/models").string()));
  std::string tiny = dirs.systemModel("ggml-tiny-q8_0.bin");
  dirs.systemModel("readme.txt");
  EXPECT_EQ(FindWhisperModel(), tiny);
  // "ggml-base" sorts before "ggml-tiny", so it wins although it was written later.
  std::string base = dirs.systemModel("ggml-base.en.bin");
  EXPECT_EQ(FindWhisperModel(), base);
  // By name "ggml-small" would come after "ggml-base"; it wins because the user folder is searched
  // first.
  std::string mine = dirs.userModel("ggml-small.en.bin");
  EXPECT_EQ(FindWhisperModel(), mine);
  // XDG_DATA_HOME replaces .local/share under HOME, so the small model is out of sight and the
  // base model is first again.
  testing::ScopedEnv xdg("XDG_DATA_HOME", dirs.system.path().string());
  EXPECT_EQ(FindWhisperModel(), base);
}

TEST(LocalEngineChoiceTest, WhisperWhenAModelIsFoundElsePocketSphinxWithANote) {
  if (!WhisperAvailable()) GTEST_SKIP() << "this build has no whisper engine (scripts/install-whisper)";
  DataDirs dirs;
  std::string given = dirs.home.Write("my.bin", "x");
  struct Case {
    // An empty engine leaves the choice to the code, and an empty model leaves the file to the
    // search.
    std::string engine, model;
    bool installed;
    std::string want;  // engine name, or the start of the error
  };
  // A model given by path selects whisper even with none installed, and a named engine is kept
  // even when a found model would have led to the other one.
  const Case cases[] = {
      {"", "", false, "pocketsphinx"},
      {"", "", true, "whisper"},
      {"", given, false, "whisper"},
      {"pocketsphinx", "", true, "pocketsphinx"},
      {"whisper", "", true, "whisper"},
      {"whisper", "", false, "no whisper model found in "},
      {"vosk", "", true, "unknown local engine \"vosk\"; valid engines: whisper, pocketsphinx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("engine '{}' model '{}' installed {}", c.engine, c.model, c.installed));
    // The rows share one set of folders. Without this, the model from the "whisper" row that
    // succeeds would still be found in the next row, which expects the error.
    std::filesystem::remove_all(dirs.system.path() / "quelvox");
    std::string installed = c.installed ? dirs.systemModel("ggml-tiny.bin") : "";
    auto chosen = ChooseLocalEngine({.engine = c.engine, .model = c.model});
    // An error in a row that wants an engine fails here too, since no message starts with the bare
    // engine name. Only the start is compared because the folders named after "found in" differ
    // from run to run.
    if (!chosen) {
      EXPECT_THAT(chosen.error().message(), StartsWith(c.want));
      continue;
    }
    EXPECT_EQ(chosen->name, c.want);
    if (c.want == "whisper") {
      EXPECT_EQ(chosen->model, c.model.empty() ? installed : c.model);
    }
    // Only the fallback says anything, and it names where a model goes.
    if (c.engine.empty() && c.want == "pocketsphinx") {
      EXPECT_THAT(chosen->note, HasSubstr((dirs.system.path() / "quelvox/models").string()));
    } else {
      EXPECT_EQ(chosen->note, "");
    }
  }
}

TEST(LocalEngineChoiceTest, ThreadsAreSharedAmongTheBatch) {
  // A requested count is used as it is and not divided among the 8 jobs; 0 asks for a computed
  // one.
  EXPECT_EQ(WhisperThreads(3, 8), 3);
  int alone = WhisperThreads(0, 1);
  EXPECT_GE(alone, 1);
  EXPECT_LE(alone, 8);
  // However many jobs share the machine, each keeps at least one thread.
  EXPECT_EQ(WhisperThreads(0, 1000), 1);
  EXPECT_LE(WhisperThreads(0, 2), std::max(1, alone));
}

// The model scripts/install-deps puts in the data folders, or "" (the test then skips).
std::string installedModel() {
  // Checked first, so that a model file on disk does not start the decoder tests in a build that
  // cannot run them. The search here uses the real environment, not DataDirs.
  if (!WhisperAvailable()) return "";
  return FindWhisperModel();
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// end the test itself. It also declares the model variable in the test's scope, and the semicolon
// at the point of use completes the statement.
#define REQUIRE_WHISPER_MODEL(model)                                                                    \
  std::string model = installedModel();                                                                 \
  if (model.empty())                                                                                    \
  GTEST_SKIP() << "no whisper model installed (scripts/install-deps fetches one) or no whisper engine " \
                  "in this build"

TEST(WhisperDecoderTest, RefusesMissingFilesOtherFilesAndUnknownLanguages) {
  REQUIRE_WHISPER_MODEL(model);
  testing::TempDir dir;
  // The file exists and has some length, so the refusal must come from its content.
  std::string junk = dir.Write("ggml-junk.bin", std::string(4096, 'x'));
  EXPECT_EQ(NewWhisperDecoder("en", {.model_path = dir.file("none.bin")}).error().message(),
            fmt::format("cannot load the whisper model \"{}\": no such file", dir.file("none.bin")));
  EXPECT_EQ(NewWhisperDecoder("en", {.model_path = junk}).error().message(),
            fmt::format("cannot load the whisper model \"{}\": not a ggml whisper model", junk));
  // A real model is loaded here, so that the language is the only thing wrong.
  EXPECT_EQ(NewWhisperDecoder("klingon", {.model_path = model}).error().message(),
            fmt::format("the whisper model \"{}\" does not know language \"klingon\"", model));
  // No language, upper case, and a region after a dash or an underscore are all accepted.
  for (const char* ok : {"", "en", "EN-us", "de", "fr_FR"})
    EXPECT_TRUE(NewWhisperDecoder(ok, {.model_path = model})) << ok;
}

// Returns the first exact match as a pointer into the vector, valid only while that vector lives
// unchanged, or null.
const Word* findWord(const std::vector<Word>& words, const std::string& text) {
  auto it = std::find_if(words.begin(), words.end(), [&](const Word& w) { return w.word == text; });
  return it == words.end() ? nullptr : &*it;
}

std::string listed(const std::vector<Word>& words) {
  std::string out;
  for (const Word& w : words) out += fmt::format("{} {:.2f}-{:.2f}, ", w.word, w.start, w.end);
  return out;
}

// A 44.1 kHz stereo MP3 with the sentence 1.5 s in: the words come back without punctuation, in
// order, with times from the start of the file and confidences in 0..1.
TEST(WhisperDecoderTest, FindsTheProfaneWordWhereItWasSpoken) {
  REQUIRE_WHISPER_MODEL(model);
  testing::TempDir dir;
  std::string wav = dir.file("speech.wav"), song = dir.file("song.mp3");
  auto truth = testing::MakeFliteSpeech(wav, "well damn that was a good day");
  // The delay is in milliseconds and applies to all channels, which is why 1.5 s is added to the
  // true times below.
  testing::RunFFmpeg({"-i", wav, "-af", "adelay=1500:all=1", "-ar", "44100", "-ac", "2", "-y", song});
  SpeechEngine engine = [&](std::string_view lang) { return NewWhisperDecoder(lang, {.model_path = model}); };
  auto res = TranscribeAudioLocally(Context::Background(), song, "en", engine);
  ASSERT_TRUE(res) << res.error().message();
  const Word* damn = findWord(res->words, "damn");
  ASSERT_NE(damn, nullptr) << listed(res->words);
  // truth[1] is "damn", the second word spoken. Were it to start at 0.30 s in the speech, a start
  // from 1.60 to 2.00 s would pass.
  EXPECT_NEAR(damn->start, truth[1].start + 1.5, 0.2) << listed(res->words);
  EXPECT_NEAR(damn->end, truth[1].end + 1.5, 0.2) << listed(res->words);
  double previous = 0;
  for (const Word& w : res->words) {
    EXPECT_GE(w.start, previous) << w.word;
    EXPECT_GE(w.end, w.start) << w.word;
    EXPECT_TRUE(w.confidence > 0 && w.confidence <= 1) << w.word << " " << w.confidence;
    // A trailing comma or full stop would fail here. The cast is needed because isalnum is
    // undefined for negative char values.
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(w.word.back()))) << w.word;
    previous = w.start;
  }
}

// Audio longer than the decoder holds is decoded in overlapping parts: every sentence comes back
// once, in order, with its times from the start of the stream.
TEST(WhisperDecoderTest, LongInputsAreDecodedInPartsWithoutLossOrRepeats) {
  REQUIRE_WHISPER_MODEL(model);
  testing::TempDir dir;
  const std::vector<std::string> sentences = {
      "well damn that was a good day", "the river runs under the bridge", "she sold the car to my brother",
      "we sang until the sun came up", "turn the music up one more time", "what the hell is going on here"};
  std::vector<std::string> args;
  std::string filter;
  double hell_start = 0;
  double at = 0;
  for (size_t i = 0; i < sentences.size(); ++i) {
    std::string wav = dir.file(fmt::format("s{}.wav", i));
    auto words = testing::MakeFliteSpeech(wav, sentences[i]);
    // words[2] is "hell" in the last sentence, and at is still the point where that sentence
    // begins in the joined file.
    if (i + 1 == sentences.size()) hell_start = at + words[2].start;
    args.insert(args.end(), {"-i", wav});
    // For the first file this gives "[0:a]apad=pad_dur=3[p0];", which adds three seconds of
    // silence after the speech.
    filter += fmt::format("[{}:a]apad=pad_dur=3[p{}];", i, i);
    // Must match the padding above. Files of 2.0 and 1.8 s would put the third sentence at 9.8 s.
    at += testing::ProbeStream(wav).duration + 3;
  }
  for (size_t i = 0; i < sentences.size(); ++i) filter += fmt::format("[p{}]", i);
  filter += fmt::format("concat=n={}:v=0:a=1", sentences.size());
  std::string joined = dir.file("joined.wav");
  args.insert(args.end(), {"-filter_complex", filter, "-ar", "16000", "-y", joined});
  testing::RunFFmpeg(args);

  // A held part of 12 s: the sentences fall across several parts and their re-decoded tails.
  SpeechEngine engine = [&](std::string_view lang) {
    return NewWhisperDecoder(lang, {.model_path = model, .held_seconds = 12});
  };
  auto res = TranscribeAudioLocally(Context::Background(), joined, "en", engine);
  ASSERT_TRUE(res) << res.error().message();
  // Each of these words occurs in just one sentence, so a count of 0 means a lost part and 2 a
  // repeated one.
  for (std::string first : {"damn", "river", "sold", "sang", "music", "hell"}) {
    auto count =
        std::count_if(res->words.begin(), res->words.end(), [&](const Word& w) { return w.word == first; });
    EXPECT_EQ(count, 1) << first << ": " << listed(res->words);
  }
  const Word* hell = findWord(res->words, "hell");
  ASSERT_NE(hell, nullptr);
  EXPECT_NEAR(hell->start, hell_start, 0.2) << listed(res->words);
  // Starts may step back by up to 0.05 s.
  for (size_t i = 1; i < res->words.size(); ++i)
    EXPECT_GE(res->words[i].start, res->words[i - 1].start - 0.05);
}

TEST(WhisperDecoderTest, SilenceGivesNoWords) {
  REQUIRE_WHISPER_MODEL(model);
  testing::TempDir dir;
  std::string silent = dir.file("silent.wav");
  testing::MakeSilence(silent, 4.0);
  SpeechEngine engine = [&](std::string_view lang) { return NewWhisperDecoder(lang, {.model_path = model}); };
  auto res = TranscribeAudioLocally(Context::Background(), silent, "en", engine);
  ASSERT_TRUE(res) << res.error().message();
  // Silence is a success with an empty list, not an error.
  EXPECT_TRUE(res->words.empty()) << listed(res->words);
}

// A run whose context ends stops whisper between its 30-second windows instead of after the
// last: here the whole file is decoded at its end, three windows of a few seconds each.
TEST(WhisperDecoderTest, AnEndedContextStopsADecode) {
  REQUIRE_WHISPER_MODEL(model);
  testing::TempDir dir;
  std::string noise = dir.file("noise.wav");
  testing::MakeNoise(noise, 85.0, 0.3, 16000, 1);
  SpeechEngine engine = [&](std::string_view lang) { return NewWhisperDecoder(lang, {.model_path = model}); };
  // Taken before the context is made, so the measured time covers the whole call, including
  // creating the decoder.
  auto start = std::chrono::steady_clock::now();
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(1500));
  auto res = TranscribeAudioLocally(ctx, noise, "en", engine);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().has<Cancelled>()) << res.error().message();
  // Leaves 5.5 s after the deadline for the work in progress to stop.
  EXPECT_LT(took, 7.0);
}

}  // namespace
}  // namespace quelvox
