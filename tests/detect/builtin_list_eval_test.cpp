// The built-in list judged on speech: ordinary sentences must come through untouched and the
// usual written forms of profanity must all be caught, through the real detector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "detect/badwords_sources.h"
#include "detect/profanity_detector.h"

namespace quelvox {
namespace {

// The transcript lines of a corpus file under tests/detect/data, each split into words at white
// space; comment and empty lines are skipped.
std::vector<std::vector<Word>> ReadCorpus(const std::string& name) {
  auto text = ReadFile(std::string(QUELVOX_SOURCE_DIR) + "/tests/detect/data/" + name);
  EXPECT_TRUE(text) << name;
  std::vector<std::vector<Word>> lines;
  std::istringstream in(text ? *text : "");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::vector<Word> words;
    for (std::string w; fields >> w;)
      words.push_back(Word{.word = w, .start = static_cast<double>(words.size())});
    if (!words.empty()) lines.push_back(std::move(words));
  }
  return lines;
}

std::string Join(const std::vector<Word>& words) {
  std::string out;
  for (const Word& w : words) out += (out.empty() ? "" : " ") + w.word;
  return out;
}

const ProfanityDetector& BuiltinDetector() {
  static const ProfanityDetector d = NewProfanityDetectorFromWords(BuiltinBadWords());
  return d;
}

TEST(BuiltinListEvaluation, NeutralSpeechFlagsNothing) {
  auto corpus = ReadCorpus("neutral_speech.txt");
  ASSERT_GT(corpus.size(), 50u);
  std::vector<std::string> flagged;
  size_t total = 0;
  for (auto& line : corpus) {
    total += line.size();
    for (const Word& w : BuiltinDetector().Detect(line, 0))
      flagged.push_back(w.word + "  (in: " + Join(line) + ")");
  }
  EXPECT_THAT(flagged, ::testing::IsEmpty()) << flagged.size() << " of " << total << " neutral words flagged";
}

TEST(BuiltinListEvaluation, ProfaneFormsAllFlag) {
  auto corpus = ReadCorpus("profane_forms.txt");
  ASSERT_GT(corpus.size(), 50u);
  std::vector<std::string> missed;
  for (auto& form : corpus) {
    if (BuiltinDetector().Detect(form, 0).size() != form.size()) missed.push_back(Join(form));
  }
  EXPECT_THAT(missed, ::testing::IsEmpty())
      << missed.size() << " of " << corpus.size() << " profane forms missed";
}

}  // namespace
}  // namespace quelvox
