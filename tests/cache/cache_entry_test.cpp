/*
 * Converts cache entries to JSON and back. Writing has a fixed key order and leaves out empty
 * optional strings and the input path; reading accepts missing, unknown and differently cased keys
 * but no value of the wrong type.
 */
#include "cache/cache_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelvox {
namespace {

namespace chr = std::chrono;
using ::testing::HasSubstr;

chr::system_clock::time_point at(long long seconds, long long nanos = 0) {
  return chr::system_clock::time_point(
      chr::duration_cast<chr::system_clock::duration>(chr::seconds(seconds) + chr::nanoseconds(nanos)));
}

TEST(CacheEntryJsonTest, WritesKeysInOrderOmittingEmptyOptionalsAndNeverThePath) {
  CacheEntry e;
  e.cached_at = at(1'772'359'200, 120'000'000);
  e.input_hash = "abc";
  e.words = {Word{"hello", 0.5, 0.9, 0.75}};
  e.confidence_threshold = 0.5;
  e.allowlist = "/lists/allow.txt";
  e.detection_mode = "database";
  e.input_path = "/music/song.mp3";
  // Unset strings such as profanity leave no key, but the empty flagged list is written as null
  // and detection_done as false. input_path was set above to prove that it stays out of the text.
  EXPECT_EQ(EncodeJSONIndent(CacheEntryToJson(e)),
            R"({
  "cached_at": "2026-03-01T10:00:00.12Z",
  "input_hash": "abc",
  "words": [
    {
      "word": "hello",
      "start": 0.5,
      "end": 0.9,
      "confidence": 0.75
    }
  ],
  "flagged": null,
  "allowlist": "/lists/allow.txt",
  "confidence_threshold": 0.5,
  "detection_done": false,
  "detection_mode": "database"
})");
}

TEST(CacheEntryJsonTest, RoundTripsEveryStoredField) {
  CacheEntry e;
  // Uses all nine fractional digits, so a loss of precision on the way through the text would
  // show.
  e.cached_at = at(1'772'359'200, 123'456'789);
  e.input_hash = "h";
  e.words = {Word{"a", 0, 1, 0.9}, Word{"b", 1, 2, 0.8}};
  e.flagged = {Word{"b", 1, 2, 0.8, "beep", "slur"}};
  e.profanity = "p.txt";
  e.allowlist = "a.txt";
  e.confidence_threshold = 0.35;
  e.detection_done = true;
  e.bad_words_hash = "bw";
  e.detection_mode = "ai";
  e.ai_config_hash = "ai";
  e.ai_status = "completed";
  e.instrumental_upload_id = "up1";
  e.instrumental_upload_scope = "scope";
  auto back = ParseJSON(EncodeJSON(CacheEntryToJson(e)));
  ASSERT_TRUE(back);
  auto decoded = CacheEntryFromJson(*back);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The path isn't part of the JSON, so the decoded entry has none and the comparison would fail
  // without this.
  e.input_path.clear();
  EXPECT_EQ(*decoded, e);
}

TEST(CacheEntryJsonTest, ReadsLenientlyButRejectsWrongTypes) {
  // Keys match regardless of case, the unknown "extra" is ignored, and null leaves a field at its
  // default.
  auto lenient =
      ParseJSON(R"({"INPUT_HASH":"x","words":null,"extra":1,"Detection_Done":true,"cached_at":null})");
  ASSERT_TRUE(lenient);
  auto e = CacheEntryFromJson(*lenient);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->input_hash, "x");
  EXPECT_TRUE(e->detection_done);
  EXPECT_TRUE(e->words.empty());

  for (const char* bad : {R"([])", R"({"input_hash":5})", R"({"words":{}})", R"({"detection_done":"yes"})",
                          R"({"confidence_threshold":"0.5"})", R"({"cached_at":"yesterday"})"}) {
    SCOPED_TRACE(bad);
    auto doc = ParseJSON(bad);
    // The text is well-formed JSON in each case, so the refusal below has to come from the entry
    // decoder, not from the parser.
    ASSERT_TRUE(doc);
    EXPECT_FALSE(CacheEntryFromJson(*doc));
  }
}

}  // namespace
}  // namespace quelvox
