/*
 * Runs both word-list fetchers against a scripted local HTTP server and checks the words returned,
 * the requests made and the wording of the errors. The public listing is read page by page up to
 * the page count it reports, while the keyed list comes from one endpoint in a single answer. In
 * both, words are normalised and repeats dropped, and a result left with no words is an error.
 * Tests with several cases for the public listing build a new fixture per case, so that request
 * counts and scripted replies don't carry over.
 */
#include "detect/badwords_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "badwords_test_support.h"
#include "base/logger.h"
#include "support/fake_clock.h"

namespace quelvox {
namespace {

using ::testing::ElementsAre;
using testing::FakeServer;
using ::testing::HasSubstr;
using testing::kProtectedPath;
using testing::kRecordsPath;
using ::testing::Not;
using testing::RecordsPage;
using testing::Reply;
using ::testing::StartsWith;

// Sent as the X-API-Key header and then searched for in the error messages, which must not contain
// it.
constexpr const char* kKey = "qv-secret-key-123";

class FetchBadWordsTest : public ::testing::Test {
 protected:
  // The page parameter of each recorded request, in order. A request without one yields an empty
  // string, so it still shows up in the comparison.
  std::vector<std::string> requestedPages() const {
    std::vector<std::string> pages;
    for (const auto& r : fx_.server.requests()) {
      auto it = r.query.find("page");
      pages.push_back(it == r.query.end() ? "" : it->second);
    }
    return pages;
  }

  testing::BadWordsFixture fx_;
  FakeServer other_;  // another server, where no key may go
};

TEST_F(FetchBadWordsTest, PublicListingReadsEveryPageNormalisedWithoutRepeats) {
  // "Damn!" becomes "damn", which drops the "damn" of page 2; "" and "?!" clean to nothing; "Hell"
  // is kept and drops the "hell" of page 3. Four words remain, in order of first appearance.
  fx_.server.Script("GET", kRecordsPath,
                    {Reply(200, RecordsPage(1, 3, {"Damn!", "son of a"})),
                     Reply(200, RecordsPage(2, 3, {"damn", "", "?!", "Hell"})),
                     Reply(200, RecordsPage(3, 3, {"hell", "shit"}))});
  auto words = fetchBadWordsFromPB(fx_.sources);
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_THAT(*words, ElementsAre("damn", "son of a", "hell", "shit"));
  EXPECT_THAT(requestedPages(), ElementsAre("1", "2", "3"));
  for (const auto& r : fx_.server.requests()) {
    // The fixture's URL already ends in ?perPage=500, so the page number has to be joined to an
    // existing query without losing it.
    EXPECT_EQ(r.query.find("perPage")->second, "500");
    EXPECT_FALSE(r.headers.count("X-API-Key"));
  }
}

TEST_F(FetchBadWordsTest, ListingEndsAtTheReportedPageCount) {
  struct Case {
    std::string name;
    std::vector<FakeServer::Handler> pages;
    std::vector<std::string> want_words;
    size_t want_requests;
  };
  // Page 1 is read before its total is known, so its words count even when it reports 0 pages. In
  // the second case an empty page 2 of 3 must not be taken for the end.
  std::vector<Case> cases = {
      {"zero pages reported", {Reply(200, RecordsPage(1, 0, {"a"}))}, {"a"}, 1},
      {"empty page inside the listing is passed over",
       {Reply(200, RecordsPage(1, 3, {"a"})), Reply(200, RecordsPage(2, 3, {})),
        Reply(200, RecordsPage(3, 3, {"b"}))},
       {"a", "b"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::BadWordsFixture fx;
    fx.server.Script("GET", kRecordsPath, c.pages);
    auto words = fetchBadWordsFromPB(fx.sources);
    ASSERT_TRUE(words) << words.error().message();
    EXPECT_EQ(*words, c.want_words);
    EXPECT_EQ(fx.server.request_count(), c.want_requests);
  }
}

// Page 1 succeeds in each case and delivers "a", so the failure of page 2 shows that no partial
// list is returned.
TEST_F(FetchBadWordsTest, AnyFailingPageFailsTheWholeListing) {
  struct Case {
    std::string name;
    FakeServer::Handler page2;
    std::string want_prefix;
  };
  // The messages name the failing page. The redirect points back to its own path, so the error
  // comes from the request itself and not from a status. In "wrong shape", totalPages is the
  // string "3", which is refused and not converted.
  std::vector<Case> cases = {
      {"error status", Reply(500, "oops"), "page 2: status 500"},
      {"redirect loop", testing::Redirect(kRecordsPath), "page 2: Get "},
      {"not JSON", testing::Garbage(), "page 2: decode: "},
      {"wrong shape", Reply(200, R"({"totalPages":"3","items":[]})"), "page 2: decode: "},
      {"broken off", testing::TruncatedBody(R"({"items":[)", 500), "page 2: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::BadWordsFixture fx;
    fx.server.Script("GET", kRecordsPath, {Reply(200, RecordsPage(1, 3, {"a"})), c.page2});
    auto words = fetchBadWordsFromPB(fx.sources);
    ASSERT_FALSE(words);
    EXPECT_THAT(words.error().message(), StartsWith(c.want_prefix));
  }

  // The page itself arrives intact, but "!!" and " " both clean to nothing. The count in the
  // message is therefore taken after normalising.
  fx_.server.Handle("GET", kRecordsPath, Reply(200, RecordsPage(1, 1, {"!!", " "})));
  auto empty = fetchBadWordsFromPB(fx_.sources);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "PB returned 0 words");

  // A listing that claims no end is refused at once, not followed page after page.
  testing::BadWordsFixture endless;
  endless.server.Handle("GET", kRecordsPath, Reply(200, RecordsPage(1, 1000000, {"a"})));
  auto refused = fetchBadWordsFromPB(endless.sources);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "page 1: listing reports 1000000 pages, more than 1000");
  EXPECT_EQ(endless.server.request_count(), 1u);
}

TEST_F(FetchBadWordsTest, PublicHostIsAnEnvironmentSetting) {
  // Default sources know nothing of the fixture, so the fetch can find the server only through
  // this variable. The added slash checks that a base URL ending in one still works.
  testing::ScopedEnv host("QUELVOX_WORDS_BASE_URL", fx_.server.url() + "/");
  fx_.server.Handle("GET", kRecordsPath, Reply(200, RecordsPage(1, 1, {"a"})));
  auto words = fetchBadWordsFromPB(BadWordsSources{});
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_THAT(requestedPages(), ElementsAre("1"));
}

TEST_F(FetchBadWordsTest, BusyListingIsRetried) {
  std::vector<std::string> log;
  LogSink previous = SetLogSink([&](std::string_view l) { log.emplace_back(l); });
  testing::FakeClock clock;
  fx_.sources.clock = &clock;
  fx_.server.Script("GET", kRecordsPath, {Reply(429, ""), Reply(200, RecordsPage(1, 1, {"a"}))});
  auto words = fetchBadWordsFromPB(fx_.sources);
  // The sink holds a reference to the local log, so the previous one goes back before any
  // assertion can leave the test early.
  SetLogSink(previous);
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_THAT(log, ElementsAre(StartsWith("[badwords] server busy (429), retrying in ")));
  // The wait ran on the sources' clock: 1 s of back-off plus up to a quarter of jitter.
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_GE(clock.sleeps()[0], std::chrono::seconds(1));
  EXPECT_LT(clock.sleeps()[0], std::chrono::milliseconds(1250));
}

TEST_F(FetchBadWordsTest, ProtectedListSendsTheKeyAndReportsFailuresWithoutIt) {
  fx_.server.Handle("GET", kProtectedPath,
                    Reply(200, testing::ProtectedList({"Fuck!", "fuck", "two  words"})));
  // Both trailing slashes must go before the path is appended, as the handler is registered for
  // the plain path.
  auto words = FetchBadWordsAuthenticated(fx_.server.url() + "//", kKey, fx_.sources);
  ASSERT_TRUE(words) << words.error().message();
  // "Fuck!" and "fuck" fold into one entry, while the double space stays, because cleaning works
  // on the edges of an entry only.
  EXPECT_THAT(*words, ElementsAre("fuck", "two  words"));
  EXPECT_EQ(fx_.server.requests().at(0).Header("X-API-Key"), kKey);

  struct Case {
    std::string name;
    FakeServer::Handler handler;
    std::string want_prefix;
  };
  // An empty prefix matches any message, so "not JSON" only requires that the fetch fails without
  // showing the key.
  std::vector<Case> cases = {
      {"refused key", Reply(401, R"({"error":"bad key"})"), "authenticated words: status 401"},
      {"empty list", Reply(200, testing::ProtectedList({})), "authenticated words: 0 words"},
      {"not JSON", testing::Garbage(), ""},
      // A redirect elsewhere is not followed: the key stays with the backend.
      {"redirect to another server", testing::Redirect(other_.url() + kProtectedPath),
       "authenticated words: status 302"},
      {"unreachable", nullptr, "Get \"http://127.0.0.1:1/api/protected/words\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = fx_.server.url();
    // A null handler marks the case with no server to answer: the base URL is pointed at port 1 of
    // the local machine instead.
    if (c.handler) {
      fx_.server.Handle("GET", kProtectedPath, c.handler);
    } else {
      base = "http://127.0.0.1:1";
    }
    auto res = FetchBadWordsAuthenticated(base, kKey, fx_.sources);
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().message(), StartsWith(c.want_prefix));
    EXPECT_THAT(res.error().message(), Not(HasSubstr(kKey)));
  }
  // The 302 in the message doesn't prove that nothing was sent, so the other server's own count
  // settles it.
  EXPECT_EQ(other_.request_count(), 0u);
}

}  // namespace
}  // namespace quelvox
