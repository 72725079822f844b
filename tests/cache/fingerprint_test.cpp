/*
 * Checks the hashes that tell whether cached results still apply: of the input file, of the
 * bad-words list and of the AI settings. The last two normalise their input first, so a change of
 * spelling without effect keeps the hash.
 */
#include "cache/fingerprint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quelvox {
namespace {

using ::testing::StartsWith;
using testing::TempDir;

TEST(FileHashTest, DigestsWholeContentAndPassesReadErrorsThrough) {
  TempDir dir;
  // These are the bytes the word list below is reduced to, so both tests expect one and the same
  // digest.
  auto h = FileHash(dir.Write("a.mp3", "bar\nfoo"));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "258a1277ba1e7521cb8810ed4ea612136b2afbe77cb1c4c6f8a8477adb5e6c5a");

  auto missing = FileHash(dir.file("none.mp3"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("open " + dir.file("none.mp3") + ": "));
}

TEST(BadWordsHashTest, NormalisesDeduplicatesAndSortsEntries) {
  // "bar" + LF + "foo": case folded, punctuation trimmed, the empty entry and the repeat dropped.
  EXPECT_EQ(BadWordsHash({"Foo", "foo", "bar!", ""}),
            "258a1277ba1e7521cb8810ed4ea612136b2afbe77cb1c4c6f8a8477adb5e6c5a");
  // An empty list gives the digest of empty text, which stays distinct from the empty string
  // returned for a null detector.
  EXPECT_EQ(BadWordsHash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(BadWordsHashTest, DetectorHashUsesItsWordsAndIsEmptyWithoutDetector) {
  EXPECT_EQ(DetectorBadWordsHash(nullptr), "");
  ProfanityDetector detector = NewProfanityDetectorFromWords({"foo", "Bar"});
  EXPECT_EQ(DetectorBadWordsHash(&detector), BadWordsHash({"bar", "foo"}));
}

TEST(AIConfigHashTest, IgnoresBlanksAndTrailingSlashesButNotContent) {
  const std::string want = "23acb85b477bf46c02beb94d8a5d957b15a256f198be523a64d2de98c3ab5165";
  EXPECT_EQ(AIConfigHash("http://x/v1", "gpt", "be strict"), want);
  EXPECT_EQ(AIConfigHash(" \thttp://x/v1//\n", "  gpt ", "\nbe strict  "), want);
  EXPECT_EQ(AIConfigHash("  http://x//  ", " m ", ""), AIConfigHash("http://x", "m", ""));
  EXPECT_NE(AIConfigHash("http://x/v1", "gpt", "be lenient"), want);
  EXPECT_NE(AIConfigHash("http://x/v1", "gpt-4", "be strict"), want);
}

}  // namespace
}  // namespace quelvox
