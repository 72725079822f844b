/*
 * Tests the review stage, which finds database matches, asks the AI about them and turns its
 * ranges into flagged words. The fixture joins a word-list detector and its allowlist with a fake
 * chat server, recorded retries and a reporter that writes to a string. A test changes settings_
 * or the server's answer, calls Review, then checks the status, the error text and the flagged
 * words. The tests at the end call the helpers for candidate indexes, range mapping and error
 * texts directly.
 */
#include "ai/review.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "ai/chat_server.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using namespace std::chrono_literals;
using testing::ChatAnswer;
using ::testing::ElementsAre;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Reply;
using ::testing::StartsWith;

Word W(std::string text, double start, double confidence = 0.9) {
  // Fills Word by position, so this depends on the order of its members. The end is 0.25 after the
  // start.
  return Word{std::move(text), start, start + 0.25, confidence};
}

// The texts and AI reasons of flagged words, "text:reason".
std::vector<std::string> Summary(const std::vector<Word>& words) {
  std::vector<std::string> out;
  // A word without an AI reason ends in a bare colon, so "damn:" means flagged by the database
  // alone.
  for (const auto& w : words) out.push_back(w.word + ":" + w.ai_reason);
  return out;
}

class ReviewDetectionTest : public ::testing::Test {
 protected:
  ReviewDetectionTest() : detector_(NewProfanityDetectorFromWords({"damn", "hell"})) {
    // EXPECT and not ASSERT, because a failing ASSERT returns from the function, which a
    // constructor does not allow. The list holds one phrase and one single word, and the allowlist
    // test needs both kinds.
    EXPECT_TRUE(detector_.LoadAllowlist(lists_.Write("allow.txt", "hell yeah\nso\n")));
    settings_.confidence_threshold = 0.5;
    settings_.ai_review_enabled = true;
    settings_.ai_base_url = server_.url() + "/v1";
    settings_.ai_model = "model";
    settings_.ai_api_key = "sk-review-key";
    settings_.retry = retry_.seams();
  }

  Result<ReviewResult> Review(const Context& ctx = Context::Background()) {
    // The 3 and "song.mp3" come back as "index" and "file" in the progress event.
    return reviewDetection(ctx, settings_, words_, detector_, reporter_, 3, "song.mp3");
  }
  void Answer(const std::string& ranges) {
    server_.Handle("POST", "/v1/chat/completions", ChatAnswer("{\"ranges\":" + ranges + "}"));
  }

  testing::TempDir lists_;
  ProfanityDetector detector_;
  FakeServer server_;
  testing::RecordingRetrySeams retry_;
  // Declared before reporter_, which writes to it and so needs it built first and destroyed last.
  std::ostringstream events_;
  Reporter reporter_{true, 1, "v", "c", events_, events_};
  ReviewSettings settings_;
  // 0 "oh" 1 "damn" 2 "hell" 3 "yeah" 4 "so" 5 "damn" 6 "nice"
  std::vector<Word> words_{W("oh", 0), W("damn", 1),  W("hell", 2), W("yeah", 3),
                           W("so", 4), W("Damn!", 5), W("nice", 6)};
};

// With the review off, the detector's own matches are the result. "hell" is among them although
// "yeah" follows: the allowlisted phrase does not spare this single-word match.
TEST_F(ReviewDetectionTest, DisabledReviewReturnsDetectorMatchesWithEffect) {
  settings_.ai_review_enabled = false;
  words_[0].action = "mute";  // an earlier mark must not count
  auto r = Review();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "disabled");
  EXPECT_EQ(r->error, "");
  ASSERT_THAT(Summary(r->flagged), ElementsAre("damn:", "hell:", "Damn!:"));
  for (const auto& w : r->flagged) EXPECT_EQ(w.action, kFlaggedAction);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_THAT(events_.str(), ::testing::Not(HasSubstr("ai_review")));
}

// The AI's answer is final: words 1, 2 and 5 were sent as candidates but are not flagged, because
// no range names them. The ranges arrive as 6 then 0, and the result is in transcript order.
TEST_F(ReviewDetectionTest, AIRangesReplaceDatabaseMatches) {
  Answer(
      R"([{"start_index":6,"end_index":6,"reason":"too sweet"},{"start_index":0,"end_index":0,"reason":"rude"}])");
  auto r = Review();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "completed");
  EXPECT_EQ(r->error, "");
  EXPECT_THAT(Summary(r->flagged), ElementsAre("oh:rude", "nice:too sweet"));
  for (const auto& w : r->flagged) EXPECT_EQ(w.action, kFlaggedAction);

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, HasSubstr("Database candidate indexes: [1,2,5]"));
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-review-key");
  EXPECT_THAT(events_.str(),
              HasSubstr(R"({"event":"progress","file":"song.mp3","stage":"ai_review","index":3})"));
}

// An empty list is a decision, not a failure, so it must not lead to the fallback, which would
// flag the three database matches.
TEST_F(ReviewDetectionTest, EmptyAnswerFlagsNothingEvenWithDatabaseMatches) {
  Answer("[]");
  auto r = Review();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "completed");
  EXPECT_THAT(r->flagged, IsEmpty());
}

// Range 2-3 reads "hell yeah" and is dropped as a whole. Range 4-6 matches no entry as a whole, so
// its words are checked one by one: "so" goes, the other two stay and keep the reason of the full
// range.
TEST_F(ReviewDetectionTest, AllowlistAppliesToWholeRangesAndSingleWords) {
  // "hell yeah" is allowlisted as a phrase; "so" alone is dropped from a wider range.
  Answer(
      R"([{"start_index":2,"end_index":3,"reason":"phrase"},{"start_index":4,"end_index":6,"reason":"span"}])");
  auto r = Review();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "completed");
  EXPECT_THAT(Summary(r->flagged), ElementsAre("Damn!:span", "nice:span"));
}

// A failed review does not fail the stage: Review still gives a result, with the cause in error
// and the detector's matches as flagged words.
TEST_F(ReviewDetectionTest, FailedReviewFallsBackToDatabaseMatches) {
  struct Case {
    const char* name;
    std::string base_url;
    FakeServer::Handler answer;
    std::string error;  // prefix
  } cases[] = {
      {"no scheme", "api.example.com/v1", nullptr, "AI server URL must include a valid http or https scheme"},
      {"server error", server_.url() + "/v1", Reply(500, "oops"),
       "AI server returned HTTP 500. The AI provider is unavailable. Try again later."},
      {"cut off", server_.url() + "/v1", ChatAnswer(R"({"ranges":[)", "length"),
       "AI response exceeded the model's output limit"},
      {"deadline", server_.url() + "/v1", server_.Hang(), "AI request failed: "},
  };
  // Limits the AI call alone. The run's own context stays alive, which is why the hanging server
  // leads to a fallback here and to an error in CancelledRunStopsTheStage.
  settings_.ai_deadline = 200ms;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.ai_base_url = c.base_url;
    // The case without a scheme has no handler, since its URL is refused before a request is made.
    if (c.answer) server_.Handle("POST", "/v1/chat/completions", c.answer);
    auto r = Review();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, "fallback");
    EXPECT_THAT(r->error, StartsWith(c.error));
    EXPECT_THAT(r->error, ::testing::Not(HasSubstr("sk-review-key")));
    EXPECT_THAT(Summary(r->flagged), ElementsAre("damn:", "hell:", "Damn!:"));
  }
}

// Here the run's own context ends, so the stage returns the error instead of falling back to
// database matches.
TEST_F(ReviewDetectionTest, CancelledRunStopsTheStage) {
  server_.Handle("POST", "/v1/chat/completions", server_.Hang());
  auto r = Review(Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has<Cancelled>());
}

// Each flagged word uses up one equal transcript word, so the two copies give 0 and 2 and not 0
// twice. The action is left out of the comparison ("beep" against none), but the confidence
// counts: word 3 differs only by its 0.5. The flagged word at 9 has no partner and is skipped.
TEST(DatabaseCandidateIndexesTest, MatchesEachFlaggedCopyToItsOwnWord) {
  std::vector<Word> words{W("damn", 1), W("x", 2), W("damn", 1), W("damn", 1, 0.5)};
  std::vector<Word> flagged{W("damn", 1), W("damn", 1), W("damn", 9)};
  flagged[0].action = flagged[1].action = "beep";
  EXPECT_THAT(databaseCandidateIndexes(words, flagged), ElementsAre(0, 2));
  EXPECT_THAT(databaseCandidateIndexes({}, flagged), IsEmpty());
}

// Word 1 lies in both ranges of the first case and gets "x; y", in the order of the ranges, while
// the words come out in transcript order. Range 2-5 reaches past the three words, so only word 2
// is flagged.
TEST(MapAIRangesTest, JoinsDifferentReasonsOfOneWordInRangeOrder) {
  std::vector<Word> words{W("a", 0), W("b", 1), W("c", 2)};
  struct Case {
    const char* name;
    std::vector<FlaggedRange> ranges;
    std::vector<std::string> want;
  } cases[] = {
      {"different reasons", {{1, 2, "x"}, {0, 1, "y"}}, {"a:y", "b:x; y", "c:x"}},
      {"same reason once", {{1, 1, "x"}, {1, 1, "x"}}, {"b:x"}},
      {"outside transcript skipped", {{2, 5, "x"}}, {"c:x"}},
      {"no ranges", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flagged = mapAIRanges(words, c.ranges);
    EXPECT_EQ(Summary(flagged), c.want);
    for (const auto& w : flagged) EXPECT_EQ(w.action, "mute");
  }
}

// The limit of 400 does not count the ellipsis, and a text of exactly 400 is left whole.
TEST(BoundedAIErrorTest, TrimsAndCutsLongTexts) {
  EXPECT_EQ(boundedAIError(Error("  short failure\n")), "short failure");
  EXPECT_EQ(boundedAIError(Error(std::string(1000, 'e'))), std::string(400, 'e') + "…");
  EXPECT_EQ(boundedAIError(Error(std::string(400, 'e'))), std::string(400, 'e'));
}

}  // namespace
}  // namespace quelvox
