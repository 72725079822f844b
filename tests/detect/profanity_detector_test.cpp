#include "detect/profanity_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quelvox {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<Word> Transcript(std::initializer_list<const char*> texts) {
  std::vector<Word> words;
  for (const char* t : texts) words.push_back(Word{.word = t, .start = static_cast<double>(words.size())});
  return words;
}

// The indexes of the words marked "mute".
std::vector<size_t> Muted(const std::vector<Word>& words) {
  std::vector<size_t> out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].action == "mute") out.push_back(i);
  }
  return out;
}

TEST(CleanWord, LowersAndStripsOnlyEdgePunctuationThenSpace) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Hell!", "hell"},
      {"\"'Damn?!;:,.'\"", "damn"},
      {"«Hell»", "«hell»"},                // guillemets are not stripped
      {"Don't", "don't"},                  // inner punctuation stays
      {"  Son Of  ", "son of"},            // inner spaces stay
      {"Hell! ", "hell!"},                 // space blocks the punctuation strip; only then is it trimmed
      {"ÄRGER İ ΣΟΦΟΣ", "ärger i σοφοσ"},  // simple Unicode mapping, no final-sigma rule
      {"!", ""},
      {"\xff", "\xef\xbf\xbd"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(cleanWord(c.in), c.want) << c.in;
}

TEST(ProfanityDetector, FromWordsNormalisesAndCountsFields) {
  auto d = NewProfanityDetectorFromWords(
      {"Hell!", "", "!!", "son of a", "zed", "\xc3\xa9t\xc3\xa9", "two  spaces"});
  EXPECT_EQ(d.MaxPhraseLen(), 3);
  // Sorted by bytes: the UTF-8 "été" comes after ASCII words.
  EXPECT_THAT(d.BadWordsSlice(), ElementsAre("hell", "son of a", "two  spaces", "zed", "\xc3\xa9t\xc3\xa9"));
  EXPECT_EQ(ProfanityDetector().MaxPhraseLen(), 0);
}

TEST(ProfanityDetector, DetectMarksWordsAndPhrases) {
  struct Case {
    const char* name;
    std::vector<std::string> bad;
    std::vector<Word> words;
    std::vector<size_t> want;
  } cases[] = {
      {"single word with punctuation", {"hell"}, Transcript({"What", "the", "Hell!", "«hell»"}), {2}},
      {"three-word phrase", {"son of a"}, Transcript({"you", "Son", "of", "a,", "gun"}), {1, 2, 3}},
      // The scan resumes after a match, so the third "a" is not paired with the second.
      {"scan resumes after match", {"a a"}, Transcript({"x", "x", "x", "a", "a", "a"}), {3, 4}},
      // A stored double space only matches through an empty middle word, when a longer entry makes the
      // detector look at three-word windows.
      {"double space needs empty part",
       {"hell  yes", "one two three"},
       Transcript({"hell", "!", "yes"}),
       {0, 1, 2}},
      {"double space never matches two words",
       {"hell  yes", "one two three"},
       Transcript({"hell", "yes"}),
       {}},
      {"marked words join longer phrases", {"damn", "damn it"}, Transcript({"Damn", "it"}), {0, 1}},
      {"no phrases beyond the longest entry", {"a b"}, Transcript({"a", "b", "c"}), {0, 1}},
      {"empty transcript", {"hell"}, {}, {}},
  };
  for (auto& c : cases) {
    auto d = NewProfanityDetectorFromWords(c.bad);
    auto flagged = d.Detect(c.words, 0);
    EXPECT_EQ(Muted(c.words), c.want) << c.name;
    ASSERT_EQ(flagged.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < flagged.size(); ++i) EXPECT_EQ(flagged[i], c.words[c.want[i]]) << c.name;
  }
}

// A word that does not match as written gets a second chance in the forms transcripts write.
TEST(ProfanityDetector, TranscriptFormsOfASingleWord) {
  auto d = NewProfanityDetectorFromWords({"shit", "fuck", "fucking", "asshole", "bullshit", "blow job"});
  struct Case {
    const char* word;
    bool flagged;
  } cases[] = {
      // Clitics, one at a time, also with the typographic apostrophe.
      {"Shit's", true},
      {"fuck'll", true},
      {"fuck're", true},
      {"fuck'd", true},
      {"fuck've", true},
      {"fuckn't", true},
      {"shit\xE2\x80\x99s", true},
      {"shit's's", false},
      {"'s", false},
      // Hyphens: joined, or any part alone (parts may carry a clitic).
      {"bull-shit", true},
      {"ass-hole", true},
      {"holy-shit's", true},
      {"shit's-creek", true},
      {"blow-job", false},  // phrases match only as written
      {"well-known", false},
      {"-", false},
      // Masks: visible letters in place at the entry's length, or prefix and suffix around one run.
      {"f***", true},
      {"F**K!", true},
      {"sh*t", true},
      {"f***ing", true},
      {"a**hole", true},
      {"f*ing", true},
      {"f*g", true},    // "f" and "g" begin and end the longer "fucking"
      {"s*g", false},   // no entry begins with "s" and ends with "g"
      {"f**q", false},  // a visible letter disagrees
      {"*uck", false},  // no visible first letter
      {"***", false},
      {"f*c*ing", true},  // several runs keep the length
      {"f*c*g", false},   // several runs of another length
      {"sh*t's", true},
      {"fu*k-up", true},
  };
  for (const Case& c : cases) {
    auto words = Transcript({c.word});
    EXPECT_EQ(d.Detect(words, 0).size(), c.flagged ? 1u : 0u) << c.word;
  }
}

TEST(ProfanityDetector, TranscriptFormsHonourTheAllowlistAndConfidence) {
  testing::TempDir dir;
  auto d = NewProfanityDetectorFromWords({"hell", "shit", "fuck"});
  ASSERT_TRUE(d.LoadAllowlist(dir.Write("allow.txt", "hell\nshit's\nfuck\n")));
  auto words = Transcript({"hell's", "shit's", "hell-bent", "f***", "shit-faced"});
  d.Detect(words, 0);
  // Allowlisted stems and whole words stay; a mask of an allowlisted entry does too.
  EXPECT_THAT(Muted(words), ElementsAre(4));

  words = Transcript({"shit-faced"});
  words[0].confidence = 0.3;
  EXPECT_THAT(d.Detect(words, 0.5), IsEmpty());
}

TEST(ProfanityDetector, LowConfidenceWordsAreNeverMatched) {
  auto d = NewProfanityDetectorFromWords({"hell", "damn", "son of a"});
  auto words = Transcript({"hell", "damn", "son", "of", "a"});
  words[0].confidence = 0.4;   // below the threshold: skipped
  words[1].confidence = 0;     // unknown: matched
  words[3].confidence = 0.49;  // breaks every window that holds it
  EXPECT_EQ(d.Detect(words, 0.5).size(), 1u);
  EXPECT_THAT(Muted(words), ElementsAre(1));

  // A threshold of 0 makes no word low-confidence.
  for (Word& w : words) w.action.clear();
  d.Detect(words, 0);
  EXPECT_THAT(Muted(words), ElementsAre(0, 1, 2, 3, 4));
}

TEST(ProfanityDetector, KeepsEarlierActions) {
  auto d = NewProfanityDetectorFromWords({"hell"});
  auto words = Transcript({"fine", "hell"});
  words[0].action = "beep";
  auto flagged = d.Detect(words, 0);
  ASSERT_EQ(flagged.size(), 2u);
  EXPECT_EQ(flagged[0].action, "beep");
  EXPECT_EQ(flagged[1].action, "mute");
}

TEST(ProfanityDetector, AllowlistAppliesToTheWholeEntry) {
  testing::TempDir dir;
  auto d = NewProfanityDetectorFromWords({"hell", "hell of", "son of a"});
  ASSERT_TRUE(d.LoadAllowlist(dir.Write("allow.txt", "Hell Of\n# hell\nSon of a!\n")));
  auto words = Transcript({"son", "of", "a", "hell", "of"});
  d.Detect(words, 0);
  EXPECT_THAT(Muted(words), ElementsAre(3));  // the single word "hell" is still bad

  ASSERT_TRUE(d.LoadAllowlist(dir.Write("allow2.txt", "hell")));
  for (Word& w : words) w.action.clear();
  EXPECT_THAT(d.Detect(words, 0), IsEmpty());
  EXPECT_TRUE(d.IsAllowlisted("hell of"));
}

TEST(ProfanityDetector, LoadFileReadsPlainTextAndJSON) {
  testing::TempDir dir;
  ProfanityDetector d;
  ASSERT_TRUE(d.LoadFile(dir.Write("plain.txt", "  # comment\r\n\r\nDamn!\r\n  Son of a  \n'\nlast")));
  ASSERT_TRUE(d.LoadFile(dir.Write(
      "list.json",
      R"(  [{"word":"Crap!","_id":{"$oid":"64ab"}}, {"_id":{"$oid":"x"}}, {"WORD":"heck","extra":[1]}, null])")));
  ASSERT_TRUE(d.LoadFile(dir.Write("blank.txt", " \n\t\n")));
  EXPECT_THAT(d.BadWordsSlice(), ElementsAre("crap", "damn", "heck", "last", "son of a"));
  EXPECT_EQ(d.MaxPhraseLen(), 3);
}

TEST(ProfanityDetector, AllowlistIsAlwaysPlainText) {
  testing::TempDir dir;
  ProfanityDetector d;
  ASSERT_TRUE(d.LoadAllowlist(dir.Write("allow.json", "[\n{\"word\":\"x\"}]\n")));
  EXPECT_TRUE(d.IsAllowlisted("["));
  EXPECT_TRUE(d.IsAllowlisted("{\"word\":\"x\"}]"));
  EXPECT_EQ(d.MaxPhraseLen(), 0);
}

TEST(ProfanityDetector, LoadErrors) {
  testing::TempDir dir;
  std::string missing = dir.file("no \"such\".txt");
  std::string bad_json = dir.Write("bad.json", R"([{"word": 3}])");
  std::string broken_json = dir.Write("broken.json", "[{");
  ProfanityDetector d;

  auto s = d.LoadFile(missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to read profanity list \"" + dir.path().string() +
                                     "/no \\\"such\\\".txt\": open " + missing +
                                     ": No such file or directory");
  ASSERT_NE(s.error().cause(), nullptr);

  s = d.LoadAllowlist(missing);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("failed to read allowlist \""));

  s = d.LoadFile(bad_json);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to parse JSON profanity list: entry 0: field \"word\" must be a string, not number");
  EXPECT_THAT(d.LoadFile(broken_json).error().message(),
              ::testing::StartsWith("failed to parse JSON profanity list: "));
  EXPECT_THAT(d.LoadFile(dir.Write("top.json", "[1]")).error().message(),
              ::testing::HasSubstr("entry 0: must be an object"));
  EXPECT_FALSE(d.LoadFile(dir.Write("oid.json", R"([{"word":"a","_id":{"$oid":1}}])")));
  EXPECT_FALSE(d.LoadFile(dir.Write("id.json", R"([{"word":"a","_id":"x"}])")));
  EXPECT_FALSE(d.LoadFile(dir.path().string()));  // a directory cannot be read
  EXPECT_THAT(d.BadWordsSlice(), IsEmpty());
}

TEST(ProfanityDetector, OverlongLineFailsAfterKeepingEarlierEntries) {
  testing::TempDir dir;
  std::string fits(65535, 'a');
  std::string too_long(65536, 'b');
  ProfanityDetector d;
  ASSERT_TRUE(d.LoadFile(dir.Write("fits.txt", fits + "\n" + fits)));
  auto s = d.LoadFile(dir.Write("long.txt", "first\n" + too_long + "\nlast\n"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "line too long (65536 bytes or more)");
  EXPECT_THAT(d.BadWordsSlice(), ElementsAre(fits, "first"));

  auto a = d.LoadAllowlist(dir.Write("allow.txt", "ok\n" + too_long));
  ASSERT_FALSE(a);
  EXPECT_TRUE(d.IsAllowlisted("ok"));
}

TEST(LoadBadWordsFile, NormalisesAndDropsRepeatsInOrder) {
  testing::TempDir dir;
  auto plain = LoadBadWordsFile(dir.Write("p.txt", "Damn\nhell\n#x\ndamn!\n!\nHELL\ncrap\n"));
  ASSERT_TRUE(plain);
  EXPECT_THAT(*plain, ElementsAre("damn", "hell", "crap"));

  auto json =
      LoadBadWordsFile(dir.Write("j.json", R"([{"word":"Zed"},{"word":"zed."},{"word":""},{"word":"abc"}])"));
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, ElementsAre("zed", "abc"));

  auto empty = LoadBadWordsFile(dir.Write("e.txt", "\n  \n"));
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());

  EXPECT_THAT(LoadBadWordsFile(dir.file("missing")).error().message(),
              ::testing::StartsWith("failed to read badwords file \""));
  EXPECT_THAT(LoadBadWordsFile(dir.Write("b.json", "[oops")).error().message(),
              ::testing::StartsWith("failed to parse JSON badwords file: "));
}

}  // namespace
}  // namespace quelvox
