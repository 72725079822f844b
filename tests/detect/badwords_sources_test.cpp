/*
 * Checks which source the word-list loaders pick and what they leave behind. A fresh cache wins
 * unless a refresh is asked for; then comes the protected list if a key is given, then the public
 * listing, and after failed fetches a stale cache or the built-in list. Each source serves
 * different words, so the result itself tells where it came from. The cache file, the recorded
 * requests and the text on standard error show the side effects. The last test examines the
 * built-in list itself, without a server.
 */
#include "detect/badwords_sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "badwords_test_support.h"
#include "detect/builtin_badwords.h"
#include "detect/text.h"
#include "support/fake_clock.h"

namespace quelvox {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kProtectedPath;
using testing::kRecordsPath;
using testing::RecordsPage;
using testing::Reply;

constexpr const char* kKey = "qv-secret-key-123";

class LoadBadWordsTest : public ::testing::Test {
 protected:
  // Runs `fn` and returns what it wrote to standard error.
  template <class F>
  std::string stderrOf(F fn) {
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one capture of standard error at a time, so `fn` must not call stderrOf
    // itself.
    fn();
    return ::testing::internal::GetCapturedStderr();
  }
  // One page that reports a total of one, so a successful public fetch costs a single request.
  void servePublic(const std::vector<std::string>& words) {
    fx_.server.Handle("GET", kRecordsPath, Reply(200, RecordsPage(1, 1, words)));
  }
  // A cache that can't be loaded reads as an empty list, so a comparison with expected words fails
  // cleanly instead of dereferencing nothing.
  std::vector<std::string> cachedWords() {
    auto c = loadBadWordsCache(fx_.sources);
    return c ? c->words : std::vector<std::string>{};
  }

  testing::BadWordsFixture fx_;
};

TEST_F(LoadBadWordsTest, FreshCacheIsUsedWithoutAskingAndAnOldOneIsRefetched) {
  servePublic({"fetched"});
  // The ages of 4 and 6 minutes lie on either side of the freshness limit, so a changed limit may
  // need new values here.
  fx_.writeCache(4min, {"cached"});
  EXPECT_THAT(*LoadBadWords(false, fx_.sources), ElementsAre("cached"));
  EXPECT_THAT(*LoadBadWordsAuthenticated(false, fx_.server.url(), kKey, fx_.sources), ElementsAre("cached"));
  // Counted after both loaders ran: with a fresh cache, even the keyed one asks nobody.
  EXPECT_EQ(fx_.server.request_count(), 0u);

  fx_.writeCache(6min, {"cached"});
  EXPECT_THAT(*LoadBadWords(false, fx_.sources), ElementsAre("fetched"));
  EXPECT_THAT(cachedWords(), ElementsAre("fetched"));
  EXPECT_TRUE(isFresh(*loadBadWordsCache(fx_.sources), std::chrono::system_clock::now()));

  // --refresh-badwords asks even when the cache is fresh.
  servePublic({"refreshed"});
  EXPECT_THAT(*LoadBadWords(true, fx_.sources), ElementsAre("refreshed"));
}

TEST_F(LoadBadWordsTest, TheSourcesClockTellsTheCacheAgeAndStampsTheSavedCache) {
  servePublic({"fetched"});
  fx_.writeCache(0s, {"cached"});  // fresh by the system's time
  // Ten minutes ahead, this clock makes the cache just written look ten minutes old, which forces
  // a fetch. A loader that read the system's time would return "cached".
  testing::FakeClock clock(std::chrono::system_clock::now() + 10min);
  fx_.sources.clock = &clock;
  EXPECT_THAT(*LoadBadWords(false, fx_.sources), ElementsAre("fetched"));
  auto saved = loadBadWordsCache(fx_.sources);
  ASSERT_TRUE(saved);
  // Exact equality also requires the fraction of a second to survive the trip through the file.
  EXPECT_EQ(saved->fetched_at, clock.Now());
}

TEST_F(LoadBadWordsTest, KeyedLoadPrefersTheProtectedListAndFallsThroughToThePublicOne) {
  fx_.server.Handle("GET", kProtectedPath, Reply(200, testing::ProtectedList({"Secret!"})));
  servePublic({"public"});
  EXPECT_THAT(*LoadBadWordsAuthenticated(false, fx_.server.url() + "/", kKey, fx_.sources),
              ElementsAre("secret"));
  // Keyed and public results share one cache file, so the latest successful fetch replaces
  // whatever was there.
  EXPECT_THAT(cachedWords(), ElementsAre("secret"));

  // An empty protected list counts as a failure.
  fx_.server.Handle("GET", kProtectedPath, Reply(200, testing::ProtectedList({})));
  // The refresh flag is needed here, since the "secret" cache saved a moment ago is still fresh
  // and would be returned.
  EXPECT_THAT(*LoadBadWordsAuthenticated(true, fx_.server.url(), kKey, fx_.sources), ElementsAre("public"));
  EXPECT_THAT(cachedWords(), ElementsAre("public"));

  // A blank key never reaches the protected endpoint.
  size_t before = fx_.server.requests().size();
  EXPECT_THAT(*LoadBadWordsAuthenticated(true, fx_.server.url(), " \t", fx_.sources), ElementsAre("public"));
  auto reqs = fx_.server.requests();
  // Exactly one more request, and the last one is for the public path, so the protected endpoint
  // wasn't tried first.
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().path, kRecordsPath);
}

TEST_F(LoadBadWordsTest, FailedFetchesFallBackWithOneWarning) {
  fx_.server.Handle("GET", kProtectedPath, Reply(401, "no"));
  fx_.server.Handle("GET", kRecordsPath, Reply(503, "down"));
  const std::vector<std::string> builtin = BuiltinBadWords();
  const std::string url = fx_.server.url();
  std::vector<std::string> got;
  // Keeps the loaded words in `got` and returns what was printed. Comparing that whole text also
  // proves that there is only one warning.
  auto run = [&](auto fn) { return stderrOf([&] { got = *fn(); }); };

  // No cache at all.
  EXPECT_EQ(
      run([&] { return LoadBadWords(false, fx_.sources); }),
      "WARNING: PocketBase fetch failed (page 1: status 503) and no cache available; using embedded JSON "
      "(may be stale)\n");
  EXPECT_EQ(got, builtin);
  // The protected endpoint answered 401, yet the warning carries only the public listing's 503,
  // the last failure.
  EXPECT_EQ(run([&] { return LoadBadWordsAuthenticated(false, url, kKey, fx_.sources); }),
            "WARNING: authenticated fetch failed (page 1: status 503) and no cache available; using embedded "
            "JSON (may be stale)\n");
  EXPECT_EQ(got, builtin);
  EXPECT_FALSE(loadBadWordsCache(fx_.sources));  // the built-in list is never cached

  // A stale cache, saved an hour ago in a zone of its own.
  auto saved = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - 1h);
  // The time is cut to whole seconds and given an offset of 7200 s, or two hours. This struct only
  // produces the time text, so its word list stays empty.
  badWordsCache stale{.fetched_at = saved, .zone_offset_seconds = 2 * 3600, .words = {}};
  Json doc;
  doc["fetched_at"] = cacheTimeText(stale);
  doc["words"] = {"old"};
  // Written by hand because writeCache stamps the local zone, whereas this test needs the warning
  // to repeat the file's own offset.
  fx_.writeFile(fx_.cachePath(), EncodeJSON(doc));
  EXPECT_EQ(run([&] { return LoadBadWords(false, fx_.sources); }),
            "WARNING: PocketBase fetch failed (page 1: status 503); using stale cache from " +
                cacheTimeText(stale) + "\n");
  EXPECT_THAT(got, ElementsAre("old"));
  EXPECT_EQ(run([&] { return LoadBadWordsAuthenticated(false, url, kKey, fx_.sources); }),
            "WARNING: authenticated fetch failed (page 1: status 503); using stale cache from " +
                cacheTimeText(stale) + "\n");
  EXPECT_THAT(got, ElementsAre("old"));

  // --refresh-badwords never falls back to the cache.
  EXPECT_EQ(
      run([&] { return LoadBadWords(true, fx_.sources); }),
      "WARNING: --refresh-badwords: PocketBase fetch failed (page 1: status 503); using embedded JSON (may "
      "be stale)\n");
  // The stale cache with "old" is still on disk at this point, so getting the built-in list shows
  // that it was passed over.
  EXPECT_EQ(got, builtin);
  std::string log =
      run([&] { return LoadBadWordsAuthenticated(true, "http://127.0.0.1:1", kKey, fx_.sources); });
  EXPECT_EQ(
      log,
      "WARNING: --refresh-badwords: authenticated + PB fetch failed (page 1: status 503); using embedded "
      "JSON (may be stale)\n");
  EXPECT_THAT(log, ::testing::Not(HasSubstr(kKey)));
  EXPECT_EQ(got, builtin);
}

TEST_F(LoadBadWordsTest, DetectorIsBuiltOnTheSourcedList) {
  fx_.server.Handle("GET", kRecordsPath, Reply(200, RecordsPage(1, 1, {"Son of a", "hell"})));
  auto detector = NewProfanityDetectorWithRefreshAndAuth(false, "", "", fx_.sources);
  ASSERT_TRUE(detector);
  // "Son of a" has three fields, which sets the longest phrase to 3. The words come back sorted,
  // not in the order served.
  EXPECT_EQ(detector->MaxPhraseLen(), 3);
  EXPECT_THAT(detector->BadWordsSlice(), ElementsAre("hell", "son of a"));
}

TEST(BuiltinBadWordsTest, EntriesAreNormalisedDistinctShortAndProfane) {
  auto entries = BuiltinBadWordEntries();
  EXPECT_GT(entries.size(), 2300u);
  // The set merges equal entries, so the same size means that there are no repeats.
  std::set<std::string_view> distinct(entries.begin(), entries.end());
  EXPECT_EQ(distinct.size(), entries.size());
  int phrases = 0;
  for (std::string_view e : entries) {
    // Cleaning must leave each entry unchanged, which shows that the list is stored in normalised
    // form.
    EXPECT_EQ(cleanWord(e), e);
    int fields = CountFields(e);
    // The longest entry decides how many words the detector joins at a time, so one very long
    // phrase would add work to every scan.
    EXPECT_LE(fields, 7) << e;
    phrases += fields > 1;
  }
  EXPECT_GT(phrases, 150);
  // Equal sizes mean that no entry is lost on the way from the raw entries to the list the loaders
  // use.
  EXPECT_EQ(BuiltinBadWords().size(), entries.size());

  // Profanity is in; plain words that would silence harmless lyrics are not, nor phrases around a
  // word that is listed alone.
  for (std::string_view w : {"fuck", "shit", "motherfucker", "son-of-a-bitch", "blow job"}) {
    EXPECT_TRUE(distinct.count(w)) << w;
  }
  // "what the fuck" needs no entry because "fuck" alone is already flagged within it. The
  // hyphenated "son-of-a-bitch" above is a single field and thus no phrase.
  for (std::string_view w : {"god", "sex", "murder", "naked", "kill", "stupid", "jesus", "african",
                             "what the fuck", "son of a bitch"}) {
    EXPECT_FALSE(distinct.count(w)) << w;
  }
}

}  // namespace
}  // namespace quelvox
