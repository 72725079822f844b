#include "run/stages.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cache/cache.h"
#include "cache/fingerprint.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> timed(const std::vector<Word>& words) {
  std::vector<std::string> out;
  for (const Word& w : words) out.push_back(fmt::format("{} {:.3f}-{:.3f}", w.word, w.start, w.end));
  return out;
}

// A run's shared state around a detector of "damn".
struct Env {
  CLIConfig cfg;
  ProfanityDetector detector = NewProfanityDetectorFromWords({"damn"});
  RateLimiter limiter{60};
  std::ostringstream out;
  Reporter reporter{true, 1, "test", "test", out, out};
  const std::string no_key;
  PipelineEnv env{cfg, detector, limiter, no_key, reporter, ProviderWords()};
};

// A flagged word the render has no window for would be reported as covered and stay audible: it
// is left out of the flagged words, with a warning.
TEST(DetectFlaggedTest, WordsTheRenderCannotCoverAreNotFlagged) {
  Env e;
  std::vector<Word> words = {{.word = "damn", .start = 1.0, .end = 1.0},
                             {.word = "damn", .start = -3.0, .end = -2.0},
                             {.word = "damn", .start = 2.0, .end = 1.0},
                             {.word = "damn", .start = 3.0, .end = 3.4}};
  testing::LogCapture log;
  auto review = detectFlagged(Context::Background(), e.env, words, "song.mp3", 1);
  ASSERT_TRUE(review) << review.error().message();
  EXPECT_THAT(timed(review->flagged), ElementsAre("damn 3.000-3.400"));
  EXPECT_EQ(review->flagged[0].action, "mute");
  for (const char* span : {"1.000s-1.000s", "-3.000s--2.000s", "2.000s-1.000s"}) {
    EXPECT_THAT(log.text(), HasSubstr(fmt::format("warning: flagged word \"damn\" at {} has no usable time "
                                                  "span, so it is not covered\n",
                                                  span)));
  }
}

// A transcript cached with broken times (by an earlier version) is repaired when it is read, and
// its detection, made from the broken times, is done again and cached with the repaired words.
TEST(FileRunTest, CachedTranscriptWithBrokenTimesIsRepairedAndDetectedAgain) {
  testing::TempHome home;
  testing::TempDir dir;
  std::string input = dir.Write("song.mp3", "audio bytes");
  Env e;
  Word broken{.word = "damn", .start = 1.0};
  CacheEntry entry;
  entry.input_path = input;
  entry.words = {
      {.word = "well", .start = 0.2, .end = 0.6}, broken, {.word = "fine", .start = 1.7, .end = 2}};
  entry.flagged = {broken};
  entry.detection_done = true;
  entry.detection_mode = "database";
  entry.confidence_threshold = e.cfg.confidence_threshold;
  entry.bad_words_hash = DetectorBadWordsHash(&e.detector);
  ASSERT_TRUE(SaveCache(entry));

  FileRun run(Context::Background(), e.env, input, 1);
  ASSERT_TRUE(run.LookUpCache());
  auto words = run.ObtainWords();
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_THAT(timed(*words), ElementsAre("well 0.200-0.600", "damn 1.000-1.700", "fine 1.700-2.000"));
  auto review = run.Detect(*words);
  ASSERT_TRUE(review) << review.error().message();
  EXPECT_THAT(timed(review->flagged), ElementsAre("damn 1.000-1.700"));
  EXPECT_THAT(e.out.str(), HasSubstr(R"("stage":"detecting")"));

  auto saved =
      LoadCacheWithHash(input, "", "", DetectorBadWordsHash(&e.detector), e.cfg.confidence_threshold);
  ASSERT_TRUE(saved);
  EXPECT_THAT(timed(saved->words), ElementsAre("well 0.200-0.600", "damn 1.000-1.700", "fine 1.700-2.000"));
  EXPECT_THAT(timed(saved->flagged), ElementsAre("damn 1.000-1.700"));
}

}  // namespace
}  // namespace quelvox
