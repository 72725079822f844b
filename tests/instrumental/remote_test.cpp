// The instrumental service's client against a fake service on loopback; waits run on a fake clock.
#include "instrumental/remote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_clock.h"
#include "support/fake_instrumental.h"
#include "support/temp_dir.h"
#include "support/words.h"

namespace quelvox::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Requests to the service must carry this value in X-API-Key, and piece downloads must not.
constexpr char kKey[] = "secret-key";

// Directory iteration has no fixed order, so callers compare only the size or emptiness of the
// result.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// ---- Preflights ----

struct PreflightCase {
  std::string name;
  int status;
  // A JSON string is sent as bare text and other values are serialised, so json("<html>") produces
  // a body that does not parse.
  json body;
  // Chooses between a POST with the estimate as its body and a plain GET.
  bool with_estimate;
  // Empty means that instrumentals are available.
  std::string reason;
};

class PreflightTest : public ::testing::TestWithParam<PreflightCase> {};

// An answer that passes all the checks. The cases below change one or two members of it, so the
// outcome can be traced to that change.
json Allowed() {
  return {{"enabled", true}, {"planAllowed", true}, {"fairUseCapHit", false},
          {"allowed", true}, {"wordLimit", 20},     {"estimatedCredits", 4}};
}
// A null value removes the member instead of storing null. `j` is a copy, so calls can be nested
// to change several members.
json With(json j, const std::string& key, json value) {
  if (value.is_null()) {
    j.erase(key);
  } else {
    j[key] = std::move(value);
  }
  return j;
}

TEST_P(PreflightTest, AnswerGivesItsReason) {
  const PreflightCase& c = GetParam();
  FakeInstrumentalService service;
  service.server().Handle(c.with_estimate ? "POST" : "GET", service.Path("preflight"),
                          Reply(c.status, c.body.is_string() ? c.body.get<std::string>() : c.body.dump()));
  InstrumentalEstimate estimate{"hash1", 61.5, "en", {{1, 1.5}, {3, 3.25}}};
  InstrumentalAvailability got;
  // A negative limit cannot come from a valid answer, so finding it afterwards would mean the
  // output was left untouched, failures included.
  got.word_limit = -7;  // overwritten in every case
  // The doubled slash after the base address must be trimmed, or the request would miss the
  // handler's path.
  std::string reason = CheckInstrumentalAvailability(Context::Background(), service.url() + "//", kKey,
                                                     c.with_estimate ? &estimate : nullptr, &got);
  EXPECT_EQ(reason, c.reason);
  EXPECT_NE(got.word_limit, -7);
  auto reqs = service.Requests("preflight");
  // Exactly one request: a preflight is not repeated, not even after a 500.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-API-Key"), kKey);
  if (c.with_estimate) {
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    // Comparing parsed JSON leaves member order and number formatting free.
    EXPECT_EQ(json::parse(reqs[0].body),
              json::parse(R"({"fileHash":"hash1","durationSeconds":61.5,"languageCode":"en",)"
                          R"("words":[{"start":1,"end":1.5},{"start":3,"end":3.25}]})"));
  }
}

// The status decides first: 401 and 403 mean not-eligible, 404 and 405 mean disabled, whatever the
// body holds, and other codes than 200 fail the preflight. A 200 must also be consistent, so
// "allowed" together with "enabled" false is a failed preflight and not "disabled". A refusal
// passes on only the reasons the client knows; "maintenance" or no reason at all becomes
// preflight_failed.
INSTANTIATE_TEST_SUITE_P(
    Reasons, PreflightTest,
    ::testing::Values(
        PreflightCase{"Available", 200, Allowed(), false, ""},
        PreflightCase{"EstimateAvailable", 200, Allowed(), true, ""},
        PreflightCase{"Unauthorised", 401, Allowed(), false, "not-eligible"},
        PreflightCase{"Forbidden", 403, json("nope"), true, "not-eligible"},
        PreflightCase{"NotOffered", 404, json(""), false, "disabled"},
        PreflightCase{"MethodNotAllowed", 405, json(""), true, "disabled"},
        PreflightCase{"ServerError", 500, Allowed(), false, "preflight_failed"},
        PreflightCase{"RedirectNotFollowed", 302, Allowed(), false, "preflight_failed"},
        PreflightCase{"NotJSON", 200, json("<html>"), false, "preflight_failed"},
        PreflightCase{"WrongType", 200, With(Allowed(), "enabled", "yes"), false, "preflight_failed"},
        PreflightCase{"ZeroWordLimit", 200, With(Allowed(), "wordLimit", 0), false, "preflight_failed"},
        PreflightCase{"NotEnabled", 200, With(Allowed(), "enabled", false), false, "preflight_failed"},
        PreflightCase{"PlanNotAllowed", 200, With(Allowed(), "planAllowed", nullptr), false,
                      "preflight_failed"},
        PreflightCase{"FairUseCap", 200, With(Allowed(), "fairUseCapHit", true), false, "preflight_failed"},
        PreflightCase{"EstimateWithoutCredits", 200, With(Allowed(), "estimatedCredits", nullptr), true,
                      "preflight_failed"},
        PreflightCase{"RefusedDisabled", 200, With(With(Allowed(), "allowed", false), "reason", "disabled"),
                      false, "disabled"},
        PreflightCase{"RefusedWordLimit", 200,
                      With(With(Allowed(), "allowed", false), "reason", "word-limit"), true, "word-limit"},
        PreflightCase{"RefusedNotEligible", 200,
                      With(With(Allowed(), "allowed", false), "reason", "not-eligible"), false,
                      "not-eligible"},
        PreflightCase{"RefusedCredits", 200,
                      With(With(Allowed(), "allowed", false), "reason", "insufficient-credits"), true,
                      "insufficient-credits"},
        PreflightCase{"RefusedOtherReason", 200,
                      With(With(Allowed(), "allowed", false), "reason", "maintenance"), false,
                      "preflight_failed"},
        PreflightCase{"RefusedNoReason", 200, With(Allowed(), "allowed", false), false, "preflight_failed"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(PreflightTransportTest, DeadlineGivesTimeoutAndRefusedConnectionPreflightFailed) {
  FakeInstrumentalService service;
  // The handler never answers, so only the 200 ms deadline can end the call.
  service.server().Handle("GET", service.Path("preflight"), service.server().Hang());
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  EXPECT_EQ(CheckInstrumentalAvailability(ctx, service.url(), kKey, nullptr, nullptr), "timeout");
  // Nothing is expected to listen on port 1, so the connection is refused at once. Both pointers
  // may be null: no estimate is sent and no details are returned.
  EXPECT_EQ(
      CheckInstrumentalAvailability(Context::Background(), "http://127.0.0.1:1", kKey, nullptr, nullptr),
      "preflight_failed");
}

TEST(EstimateTest, KeepsOrderedSpansAndNeedsSpansHashAndDuration) {
  TempDir dir;
  std::string silence = dir.file("s.wav");
  // A WAV header announcing 2 s of 8 kHz mono 16-bit audio is enough for the duration probe.
  {
    // 2 s * 8000 samples * 2 bytes = 32000 bytes. The block closes the stream at its end, so the
    // file is complete before it is probed.
    std::vector<char> data(32000, 0);
    std::ofstream out(silence, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the format chunk
    // and 8 for the data header make 36, plus the audio.
    u32(36 + 32000);
    out << "WAVEfmt ";
    // In order: chunk length 16, PCM, one channel, 8000 samples/s, 16000 bytes/s, 2 bytes per
    // frame, 16 bits per sample.
    u32(16), u16(1), u16(1), u32(8000), u32(16000), u16(2), u16(16);
    out << "data";
    u32(32000);
    out.write(data.data(), data.size());
  }
  // The negative start, the empty span and the reversed span are dropped. The last word stays
  // although its action is "mute", because the estimate does not filter by action; the caller has
  // to pass the words it means.
  std::vector<Word> words{testing::InstrumentalWord(0.5, 0.75), testing::InstrumentalWord(-1, 2),
                          testing::InstrumentalWord(1.5, 1.5), testing::InstrumentalWord(1, 0.5),
                          testing::InstrumentalWord(1.25, 1.75, "mute")};
  auto est = EstimateInstrumentalFile(Context::Background(), silence, "h", "de", words);
  ASSERT_TRUE(est);
  EXPECT_EQ(est->words, (std::vector<WordRange>{{0.5, 0.75}, {1.25, 1.75}}));
  EXPECT_NEAR(est->duration, 2.0, 0.01);
  EXPECT_EQ(est->file_hash, "h");
  EXPECT_EQ(est->language, "de");
  // Each of the three calls lacks one thing the estimate cannot do without: the hash, a usable
  // span, then a file whose duration can be read.
  EXPECT_FALSE(EstimateInstrumentalFile(Context::Background(), silence, "", "de", words));
  EXPECT_FALSE(
      EstimateInstrumentalFile(Context::Background(), silence, "h", "de", {testing::InstrumentalWord(2, 1)}));
  EXPECT_FALSE(EstimateInstrumentalFile(Context::Background(), dir.file("missing.wav"), "h", "de", words));
}

// ---- Refresh ----

struct RefreshCase {
  std::string name;
  int status;
  std::string body;
  // Empty on success, otherwise the reason the caller reports.
  std::string reason;
};

class RefreshTest : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(RefreshTest, AnswerGivesItsReason) {
  const RefreshCase& c = GetParam();
  FakeInstrumentalService service;
  service.server().Handle("PUT", service.Path("upload"), Reply(c.status, c.body));
  TempDir dir;
  std::string song = dir.Write("song.mp3", "ID3 song bytes");
  // The space and the slash in the id must be escaped in the query and arrive unchanged.
  EXPECT_EQ(RefreshInstrumentalUpload(Context::Background(), service.url(), kKey, "up 1/2", song), c.reason);
  auto reqs = service.Requests("upload");
  // One request even for a 500 or 504: the refresh is not retried.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].query.find("uploadId")->second, "up 1/2");
  EXPECT_EQ(reqs[0].Header("X-API-Key"), kKey);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[0].body, "ID3 song bytes");
}

// Only 204 counts as success, so a 200 is still a stale upload. A known error code in the body is
// used before the status, which is why a 403 can end as source-too-large. Without one, 402, 413
// and 504 have reasons of their own, and the rest falls back to stale-upload.
INSTANTIATE_TEST_SUITE_P(
    Reasons, RefreshTest,
    ::testing::Values(
        RefreshCase{"Refreshed", 204, "", ""}, RefreshCase{"OkIsNotNoContent", 200, "{}", "stale-upload"},
        RefreshCase{"ErrorCodeFirst", 403, R"({"error":"source-too-large"})", "source-too-large"},
        RefreshCase{"CapReached", 400, R"({"error":"instrumental_cap_reached"})", "not-eligible"},
        RefreshCase{"Disabled", 400, R"({"error":"instrumental_disabled"})", "disabled"},
        RefreshCase{"PaymentRequired", 402, "not json", "insufficient-credits"},
        RefreshCase{"GatewayTimeout", 504, "", "timeout"},
        RefreshCase{"TooLarge", 413, "", "source-too-large"},
        RefreshCase{"NothingMaps", 500, R"({"error":"boom"})", "stale-upload"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(RefreshSourceTest, UnreadableOrOversizedSourceSendsNothing) {
  FakeInstrumentalService service;
  TempDir dir;
  std::string big = dir.file("big.mp3");
  { std::ofstream(big) << "x"; }
  // Growing the file by resizing makes it one byte too long without writing the contents.
  fs::resize_file(big, kMaxInstrumentalSourceBytes + 1);
  EXPECT_EQ(RefreshInstrumentalUpload(Context::Background(), service.url(), kKey, "u", big),
            "source-too-large");
  EXPECT_EQ(RefreshInstrumentalUpload(Context::Background(), service.url(), kKey, "u", dir.file("none")),
            "stale-upload");
  // Both files are refused before any connection is made, so an oversized song costs no upload.
  EXPECT_EQ(service.server().request_count(), 0u);
}

// ---- Preparation ----

class PrepareTest : public ::testing::Test {
 protected:
  RemoteInstrumentalOptions Options(std::vector<Word> words) {
    RemoteInstrumentalOptions o;
    o.words = std::move(words);
    o.download_dir = dir_.path().string();
    // The limit is set on the fake clock, so 49 minutes of waiting pass without real delay.
    o.deadline = clock_.Now() + seconds(2940);
    // The fake servers speak plain http, which a download refuses unless this is set.
    o.allow_http_downloads = true;
    o.seams.clock = &clock_;
    // Zero jitter makes the waits exact; the backoff test puts in the largest jitter instead.
    o.seams.random = [](int64_t) { return int64_t{0}; };
    // Each progress call becomes one "stage current/total" string, so tests can compare the whole
    // sequence.
    o.progress.push_back([this](std::string_view stage, int current, int total) {
      events_.push_back(std::string(stage) + " " + std::to_string(current) + "/" + std::to_string(total));
    });
    return o;
  }
  RemoteInstrumentalResult Prepare(const RemoteInstrumentalOptions& o, const std::string& upload = "up-1") {
    // The context has no deadline, which leaves the one in the options as the only limit.
    return prepareRemoteInstrumental(Context::Background(), HttpClient(), service_.url(), kKey, upload, o);
  }
  std::vector<std::string> Endpoints() {
    std::vector<std::string> out;
    for (const auto& r : service_.server().requests()) {
      std::string p = r.path;
      // sizeof includes the terminating NUL, hence the 1. Paths outside the prefix, such as piece
      // downloads, stay whole.
      out.push_back(p.starts_with(service_.kPrefix) ? p.substr(sizeof(service_.kPrefix) - 1) : p);
    }
    return out;
  }

  FakeInstrumentalService service_;
  FakeClock clock_;
  TempDir dir_;
  std::vector<std::string> events_;
};

TEST_F(PrepareTest, PollsUntilReadyAndDownloadsEveryPieceWithoutTheKey) {
  FakeServer elsewhere;  // a storage host on another origin
  elsewhere.Handle("GET", "/p2.wav", Reply(200, "RIFF-two", "audio/wav"));
  // The answer to "ensure" uses up the first pending reply and the first poll the second, so the
  // second poll finds the job ready.
  service_.SetPendingAnswers(2);
  service_.AddPiece(0.5, 2.5, 1, 2, "RIFF-one");
  service_.AddPieceAt(3, 6, 3.5, 5.5, elsewhere.url() + "/p2.wav");

  // The middle word is muted and needs no instrumental, so only two of the three are sent.
  auto r = Prepare(Options({testing::InstrumentalWord(1.2, 1.4), testing::InstrumentalWord(2.0, 2.1, "mute"),
                            testing::InstrumentalWord(4, 4.5)}));

  EXPECT_EQ(r.reason, "");
  ASSERT_EQ(r.pieces.size(), 2u);
  EXPECT_EQ(r.pieces[0].piece_start, 0.5);
  EXPECT_EQ(r.pieces[0].core_end, 2);
  EXPECT_EQ(r.pieces[1].core_start, 3.5);
  // The pieces must be stored in the directory given in the options.
  EXPECT_EQ(fs::path(r.pieces[0].file).parent_path(), dir_.path());
  EXPECT_EQ(ReadFile(r.pieces[0].file), "RIFF-one");
  EXPECT_EQ(ReadFile(r.pieces[1].file), "RIFF-two");
  // The second piece is missing from this list because the other server delivered it.
  EXPECT_THAT(Endpoints(), ElementsAre("ensure", "status", "status", "pieces", "/files/piece1.wav"));
  auto reqs = service_.server().requests();
  // The first four requests go to the service. Each repeats the same body, so the job is
  // identified by upload and words and not by a job number.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i].Header("X-API-Key"), kKey);
    EXPECT_EQ(reqs[i].body, reqs[0].body);
  }
  EXPECT_EQ(json::parse(reqs[0].body),
            json::parse(R"({"uploadId":"up-1","words":[{"start":1.2,"end":1.4},{"start":4,"end":4.5}]})"));
  // The key is withheld even from a file on the service's own host, not just from the foreign one.
  EXPECT_EQ(reqs[4].Header("X-API-Key"), "");
  EXPECT_EQ(elsewhere.requests().at(0).Header("X-API-Key"), "");
  // Polls wait 2 s and then twice as long. No wait follows the ready answer.
  EXPECT_THAT(clock_.sleeps(), ElementsAre(seconds(2), seconds(4)));
  // The total is unknown when the request goes out, hence 0/0. Three waiting events match the
  // three answers, then one event follows for each piece.
  EXPECT_THAT(events_, ElementsAre("instrumental_request 0/0", "instrumental_waiting 0/2",
                                   "instrumental_waiting 0/2", "instrumental_waiting 2/2",
                                   "instrumental_download 1/2", "instrumental_download 2/2"));
}

// Every reason the preparation ends in, from the answers that produce it.
struct ReasonCase {
  std::string name;
  // Runs before the preparation and sets up the fake service's answers.
  std::function<void(FakeInstrumentalService&)> script;
  std::string reason;
  // Pieces that must be delivered despite the reason: a partial result keeps what succeeded.
  size_t pieces = 0;
  int words = 2;
};

class PrepareReasonTest : public PrepareTest, public ::testing::WithParamInterface<ReasonCase> {};

// Builds a 200 answer with one status per word, in word order. `extra` supplies further top-level
// members, such as a refusal reason.
FakeServer::Handler Words(std::vector<std::string> statuses, json extra = json::object()) {
  json words = json::array();
  for (auto& s : statuses) words.push_back({{"status", s}});
  extra["words"] = words;
  return Reply(200, extra.dump());
}

// Fixes the answer to the first request, so the job ends or stalls before any polling.
void ScriptEnsure(FakeInstrumentalService& s, int status, std::string body = "") {
  s.server().Handle("POST", s.Path("ensure"), Reply(status, std::move(body)));
}

TEST_P(PrepareReasonTest, EndsInItsReason) {
  const ReasonCase& c = GetParam();
  c.script(service_);
  std::vector<Word> words;
  // Word i runs from i + 1 to i + 1.5, so the two default words both fit the 0.5 to 2.5 core used
  // below.
  for (int i = 0; i < c.words; ++i) words.push_back(testing::InstrumentalWord(i + 1, i + 1.5));
  auto r = Prepare(Options(words));
  EXPECT_EQ(r.reason, c.reason);
  EXPECT_EQ(r.pieces.size(), c.pieces);
  // With no piece delivered the directory must be empty, so a failed download may not leave a
  // partial file.
  if (c.pieces == 0) {
    EXPECT_THAT(Listing(dir_.path()), ::testing::IsEmpty());
  }
}

// The reason depends on how far the job got. A service that stays busy before accepting it gives
// timeout, while an accepted job that never ends gives instrumental_pending. A 503 ends "ensure"
// at once, but a 429 is retried. 201 words is one more than the count the next test sends, and
// answers whose word count differs from the request are rejected as preparation_failed.
INSTANTIATE_TEST_SUITE_P(
    Reasons, PrepareReasonTest,
    ::testing::Values(
        ReasonCase{"TooManyWords", [](auto&) {}, "word-limit", 0, 201},
        ReasonCase{"Forbidden", [](auto& s) { ScriptEnsure(s, 403); }, "not-eligible"},
        ReasonCase{"CapReached",
                   [](auto& s) { ScriptEnsure(s, 400, R"({"error":"instrumental_cap_reached"})"); },
                   "not-eligible"},
        ReasonCase{"Disabled", [](auto& s) { ScriptEnsure(s, 400, R"({"error":"instrumental_disabled"})"); },
                   "disabled"},
        ReasonCase{"ServiceWordLimit", [](auto& s) { ScriptEnsure(s, 400, R"({"error":"word-limit"})"); },
                   "word-limit"},
        ReasonCase{"NoCredits", [](auto& s) { ScriptEnsure(s, 402, "{}"); }, "insufficient-credits"},
        ReasonCase{"TooLarge", [](auto& s) { ScriptEnsure(s, 413, "{}"); }, "source-too-large"},
        ReasonCase{"GatewayTimeoutOnEnsure", [](auto& s) { ScriptEnsure(s, 504, "{}"); }, "timeout"},
        ReasonCase{"UnavailableEnsureIsNotRetried", [](auto& s) { ScriptEnsure(s, 503, "{}"); },
                   "preparation_failed"},
        ReasonCase{"StaleWithoutRefresh",
                   [](auto& s) { ScriptEnsure(s, 409, R"({"error":"instrumental_requires_upload"})"); },
                   "stale-upload"},
        ReasonCase{"ShortWordList",
                   [](auto& s) { s.server().Handle("POST", s.Path("ensure"), Words({"pending"})); },
                   "preparation_failed"},
        ReasonCase{"StatusWithOtherWordCount",
                   [](auto& s) {
                     // One pending answer is needed to make the client poll at all. The poll then
                     // reports three words where two were sent.
                     s.SetPendingAnswers(1);
                     s.server().Handle("POST", s.Path("status"), Words({"ready", "ready", "ready"}));
                   },
                   "preparation_failed"},
        ReasonCase{"NotJSON", [](auto& s) { s.server().Handle("POST", s.Path("ensure"), Garbage()); },
                   "preparation_failed"},
        ReasonCase{"PiecesRefusedForCredits",
                   [](auto& s) {
                     // A piece is on offer, but the refusal in the "pieces" answer wins and
                     // nothing is downloaded.
                     s.AddPiece(0, 3, 0.5, 2.5, "RIFF");
                     s.server().Handle("POST", s.Path("pieces"),
                                       Words({"ready", "ready"}, {{"reason", "insufficient-credits"}}));
                   },
                   "insufficient-credits"},
        ReasonCase{"PiecesStillPending",
                   [](auto& s) {
                     // The job counted as ready, yet this answer still has a word pending, so the
                     // client reports it as unfinished instead of taking half a result.
                     s.server().Handle("POST", s.Path("pieces"), Words({"ready", "pending"}));
                   },
                   "instrumental_pending"},
        ReasonCase{"NeverEnds", [](auto& s) { s.SetPendingAnswers(-1); }, "instrumental_pending"},
        ReasonCase{"BusyForEverBeforeAccepted", [](auto& s) { ScriptEnsure(s, 429, "{}"); }, "timeout"},
        ReasonCase{"SomeWordsNotSeparated",
                   [](auto& s) {
                     // The failed word gives the reason, and the other word's piece is still
                     // downloaded.
                     s.SetWordStatuses({"ready", "failed"});
                     s.AddPiece(0, 3, 0.5, 2.5, "RIFF");
                   },
                   "separation_failed", 1},
        ReasonCase{"OnePieceMissing",
                   [](auto& s) {
                     // The second address leads nowhere. The first piece is kept, so one bad
                     // download does not undo the others.
                     s.AddPiece(0, 3, 0.5, 2.5, "RIFF");
                     s.AddPieceAt(1, 4, 1.5, 3.5, s.url() + "/files/gone.wav");
                   },
                   "download_failed", 1},
        ReasonCase{"PieceTimesOutOfOrder",
                   [](auto& s) {
                     // The core would end (0.5) before it starts (2.5), so this piece is refused.
                     // The valid one after it is still fetched.
                     s.AddPiece(0, 3, 2.5, 0.5, "RIFF");
                     s.AddPiece(0, 3, 0.5, 2.5, "RIFF");
                   },
                   "download_failed", 1}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(PrepareTest, TwoHundredWordsAreSent) {
  std::vector<Word> words;
  for (int i = 0; i < 200; ++i) words.push_back(testing::InstrumentalWord(i, i + 0.5));
  // The service offers no pieces here, and that alone is not a failure: the reason stays empty.
  EXPECT_EQ(Prepare(Options(words)).reason, "");
  ASSERT_EQ(service_.Requests("ensure").size(), 1u);
  EXPECT_EQ(json::parse(service_.Requests("ensure")[0].body)["words"].size(), 200u);
}

TEST_F(PrepareTest, JobThatNeverEndsStopsAtTheDeadlineWithCappedPolls) {
  service_.SetPendingAnswers(-1);
  auto r = Prepare(Options({testing::InstrumentalWord(1, 2)}));
  EXPECT_EQ(r.reason, "instrumental_pending");
  auto sleeps = clock_.sleeps();
  ASSERT_GE(sleeps.size(), 4u);
  // The wait doubles from 2 s and is capped at 10 s, so the fourth is 10 and not 16.
  EXPECT_THAT(std::vector(sleeps.begin(), sleeps.begin() + 4),
              ElementsAre(seconds(2), seconds(4), seconds(8), seconds(10)));
  std::chrono::nanoseconds total{0};
  for (auto s : sleeps) {
    EXPECT_LE(s, seconds(10));
    total += s;
  }
  // The waits fill the deadline exactly, so the last one is cut to what is left: after 2 + 4 + 8 =
  // 14 s, 2926 s remain, which is 292 waits of 10 s and one of 6 s.
  EXPECT_EQ(total, seconds(2940));
  // An unfinished job never gets as far as asking for its pieces.
  EXPECT_TRUE(service_.Requests("pieces").empty());
}

TEST_F(PrepareTest, BusyAnswersAreRetriedWithBackoffAndRetryAfter) {
  // Makes a 429 handler; an empty argument leaves the Retry-After header out.
  auto busy = [](std::string retry_after) {
    return [retry_after](const httplib::Request&, httplib::Response& res) {
      res.status = 429;
      if (!retry_after.empty()) res.set_header("Retry-After", retry_after);
    };
  };
  service_.server().Script("POST", service_.Path("ensure"),
                           {busy("30"), busy("-5"), busy(""), Words({"pending"})});
  // Polling retries 500 and 502 as well as 503, whereas a 503 to "ensure" ends the job.
  service_.server().Script("POST", service_.Path("status"),
                           {Reply(503, "{}"), Reply(500, "{}"), Reply(502, "{}"), Words({"ready"})});
  service_.server().Script("POST", service_.Path("pieces"), {Reply(503, "{}"), Words({"ready"})});
  auto o = Options({testing::InstrumentalWord(1, 2)});
  // The function receives an exclusive upper bound, so n - 1 is the highest value it may return.
  o.seams.random = [](int64_t n) { return n - 1; };  // the largest jitter: just under half the delay
  auto r = Prepare(o);
  EXPECT_EQ(r.reason, "");
  // A retry waits its base delay plus a jitter of less than half of it, and the base doubles from
  // 2 s. It doubles even after a Retry-After: the second wait starts from 4 s and gives 4 + 2 s
  // less 1 ns.
  std::vector<std::chrono::nanoseconds> want{
      seconds(30),                                // Retry-After beats 2 s + jitter
      seconds(6) - std::chrono::nanoseconds(1),   // a negative Retry-After leaves 4 s + 2 s jitter
      seconds(12) - std::chrono::nanoseconds(1),  // 8 s + jitter
      seconds(2),                                 // the poll wait
      seconds(3) - std::chrono::nanoseconds(1),   // a fresh retry loop starts at 2 s again
      seconds(6) - std::chrono::nanoseconds(1),
      seconds(12) - std::chrono::nanoseconds(1),
      seconds(3) - std::chrono::nanoseconds(1)};  // the pieces' own loop
  EXPECT_EQ(clock_.sleeps(), want);
}

TEST_F(PrepareTest, ExpiredUploadIsRefreshedOnceThenEnsureAgain) {
  service_.ExpireUpload();
  int refreshes = 0;
  auto o = Options({testing::InstrumentalWord(1, 2)});
  // Counts its calls and then performs a real upload to the fake service, which makes the next
  // "ensure" succeed.
  o.refresh = [&](const Context& ctx) {
    ++refreshes;
    // The directory lives until the return expression has been evaluated, so the file exists while
    // it is being sent.
    TempDir src;
    return RefreshInstrumentalUpload(ctx, service_.url(), kKey, "up-1", src.Write("s.mp3", "bytes"));
  };
  EXPECT_EQ(Prepare(o).reason, "");
  EXPECT_EQ(refreshes, 1);
  // The refresh sits between two "ensure" calls, and the second one finds the job ready without a
  // poll.
  EXPECT_THAT(Endpoints(), ElementsAre("ensure", "upload", "ensure", "pieces"));

  // A server that keeps refusing the upload: the refresh is not repeated.
  ScriptEnsure(service_, 409, R"({"error":"instrumental_requires_upload"})");
  // The lambda counts through a reference, so the counter is reset before the second run.
  refreshes = 0;
  EXPECT_EQ(Prepare(o).reason, "stale-upload");
  EXPECT_EQ(refreshes, 1);

  // When the refresh itself fails, its reason replaces stale-upload.
  o.refresh = [](const Context&) { return std::string("source-too-large"); };
  EXPECT_EQ(Prepare(o).reason, "source-too-large");
}

TEST_F(PrepareTest, RedirectsAreNeverFollowedSoTheKeyStaysHome) {
  FakeServer elsewhere;
  // This server would report the job ready, so following the redirect would show up as an empty
  // reason.
  elsewhere.Handle("POST", "/ensure", Words({"ready"}));
  // A 307 keeps the method and the body, so a client that followed it would repeat the whole POST
  // elsewhere.
  service_.server().Handle("POST", service_.Path("ensure"), Redirect(elsewhere.url() + "/ensure", 307));
  // The client template follows redirects; the service's requests must not.
  EXPECT_EQ(Prepare(Options({testing::InstrumentalWord(1, 2)})).reason, "preparation_failed");
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(PrepareTest, DownloadsShareAByteBudget) {
  service_.AddPiece(0, 3, 0.5, 2.5, "123456");
  service_.AddPiece(3, 6, 3.5, 5.5, "1234567");  // over the per-piece limit
  service_.AddPiece(6, 9, 6.5, 8.5, "abcdef");
  service_.AddPiece(9, 12, 9.5, 11.5, "z");  // nothing left of the job's budget
  auto o = Options({testing::InstrumentalWord(1, 2), testing::InstrumentalWord(4, 5),
                    testing::InstrumentalWord(7, 8), testing::InstrumentalWord(10, 11)});
  // Bytes are counted per piece and per job. The first piece takes 6 of the 12. The second has 7
  // and is refused without using up the budget, so the third still fits and brings the total to
  // 12.
  o.piece_limit = 6;
  o.job_limit = 12;
  auto r = Prepare(o);
  EXPECT_EQ(r.reason, "download_failed");
  ASSERT_EQ(r.pieces.size(), 2u);
  EXPECT_EQ(r.pieces[0].core_start, 0.5);
  EXPECT_EQ(r.pieces[1].core_start, 6.5);
  // The two refused pieces must leave no file.
  EXPECT_EQ(Listing(dir_.path()).size(), 2u);
}

// ---- One download ----

TEST(DownloadTest, RefusesAddressesAndAnswersItCannotTrust) {
  FakeServer server, other;
  server.Handle("GET", "/big", Reply(200, std::string(11, 'x')));
  server.Handle("GET", "/empty", Reply(200, ""));
  // The target is a second server whose request count shows whether the redirect was followed.
  server.Handle("GET", "/moved", Redirect(other.url() + "/p.wav"));
  server.Handle("GET", "/cut", TruncatedBody("RIFF", 10, "audio/wav"));
  // A chunked answer carries no length, so the limit can only be applied while the data arrives.
  // Four chunks of 10 make 40 bytes.
  server.Handle("GET", "/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("audio/wav", [](size_t offset, httplib::DataSink& sink) {
      if (offset < 40) {
        sink.write("0123456789", 10);
      } else {
        sink.done();
      }
      return true;
    });
  });
  TempDir dir;
  struct Case {
    std::string url;
    int64_t limit;
    bool allow_http;
    std::string error;
  };
  std::string s = server.url();
  // Bad addresses and a zero limit are rejected as an invalid download, even when plain http is
  // allowed. Next come answers whose status or announced length rules them out, such as 11 bytes
  // against a limit of 10. The last kind shows only in the stream: an empty body, too many chunks
  // or a broken transfer.
  for (const Case& c : std::vector<Case>{
           {s + "/big", 10, false, "invalid instrumental download"},  // plain http
           {"ftp://127.0.0.1/x", 10, true, "invalid instrumental download"},
           {"https://user@example.com/x", 10, true, "invalid instrumental download"},
           {"https:///x", 10, true, "invalid instrumental download"},
           {"not a url", 10, true, "invalid instrumental download"},
           {s + "/big", 0, true, "invalid instrumental download"},
           {s + "/big", 10, true, "instrumental download unavailable or too large"},
           {s + "/missing", 10, true, "instrumental download unavailable or too large"},
           {s + "/moved", 10, true, "instrumental download unavailable or too large"},
           {s + "/empty", 10, true, "invalid instrumental download size or stream"},
           {s + "/chunked", 39, true, "invalid instrumental download size or stream"},
           {s + "/cut", 100, true, "Get \""},  // the transport error
       }) {
    auto got = downloadInstrumental(Context::Background(), HttpClient(), c.url, dir.path().string(), c.limit,
                                    c.allow_http);
    ASSERT_FALSE(got) << c.url;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.url;
  }
  EXPECT_EQ(other.request_count(), 0u);
  // Downloads that failed halfway must have removed their file.
  EXPECT_THAT(Listing(dir.path()), ::testing::IsEmpty());

  // The limit is inclusive: 40 bytes pass at 40, while the same address failed at 39 above.
  auto ok = downloadInstrumental(Context::Background(), HttpClient(), s + "/chunked", dir.path().string(), 40,
                                 true);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->bytes, 40);
  EXPECT_THAT(fs::path(ok->path).filename().string(), ::testing::MatchesRegex("piece-.*\\.wav"));
}

TEST(RequestFailureTest, DeadlinesAndTimeoutsAreTimeouts) {
  // The cause must be recognised through the wrapping. The second argument is the reason to fall
  // back on when it is no timeout.
  EXPECT_EQ(
      instrumentalRequestFailure(Wrap(Error::Typed("context deadline exceeded", Cancelled(true)), "POST"),
                                 "preparation_failed"),
      "timeout");
  EXPECT_EQ(
      instrumentalRequestFailure(Wrap(Error::Typed("slow", RequestTimeout()), "GET"), "preflight_failed"),
      "timeout");
  // A plain cancellation, marked by false, is not a timeout, so the caller's own reason is
  // returned.
  EXPECT_EQ(instrumentalRequestFailure(Error::Typed("context canceled", Cancelled(false)), "stale-upload"),
            "stale-upload");
}

}  // namespace
}  // namespace quelvox::testing
