/*
 * Checks the provider table and the transcribers behind it against local fake servers.
 * FindProvider turns a name into a row, the row's `transcribe` takes a Context and a
 * TranscribeRequest, and the tests compare the outcome with what the fake servers received. The
 * last test goes one level up, through TranscribeWithProvider, to see word times repaired in the
 * same way for four services. Several base URLs and the temp directory reach the code through
 * environment variables, so those scoped settings have to be in place before a provider is called
 * and stay until it returns.
 */
#include "transcribe/provider.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/audio.h"
#include "support/fake_assemblyai.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelvox {
namespace {

using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ProvidersTest, TableNamesKeysAndLookups) {
  EXPECT_EQ(ProviderNames(), "openai, assemblyai, elevenlabs, quelvox, local");
  CLIConfig cfg;
  cfg.openai_api_key = "k-openai";
  cfg.assemblyai_api_key = "k-assemblyai";
  cfg.elevenlabs_api_key = "k-elevenlabs";
  cfg.quelvox_api_key = "k-quelvox";
  struct Case {
    std::string name, variable, key;
  };
  // The variable cannot be derived from the provider's name: assemblyai goes with
  // ASSEMBLY_API_KEY, without the "AI".
  for (const Case& c : std::vector<Case>{{"openai", "OPENAI_API_KEY", "k-openai"},
                                         {"assemblyai", "ASSEMBLY_API_KEY", "k-assemblyai"},
                                         {"elevenlabs", "ELEVENLABS_API_KEY", "k-elevenlabs"},
                                         {"quelvox", "QUELVOX_API_KEY", "k-quelvox"}}) {
    SCOPED_TRACE(c.name);
    const Provider* p = FindProvider(c.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->key_variable, c.variable);
    // `key` is a pointer to a CLIConfig member, so the row itself selects the field. The four
    // different values set above expose a row that points at another provider's key.
    EXPECT_EQ(cfg.*(p->key), c.key);
    EXPECT_TRUE(p->remote);
  }
  // The offline provider needs no key and is not held back by the request limiter.
  const Provider* local = FindProvider("local");
  ASSERT_NE(local, nullptr);
  EXPECT_FALSE(local->needs_key());
  EXPECT_FALSE(local->remote);
  // The lookup is exact: an empty name, another case or a trailing space finds nothing instead of
  // the nearest row.
  for (const char* unknown : {"", "OpenAI", "whisper", "openai "}) EXPECT_EQ(FindProvider(unknown), nullptr);
}

TEST(ProvidersTest, EachRowReachesItsOwnTranscriber) {
  struct Case {
    std::string name, error;
  };
  for (const Case& c : std::vector<Case>{
           {"openai", "openai API key not set. Run 'quelvox setup' or export OPENAI_API_KEY=..."},
           {"elevenlabs", "elevenlabs API key not set. Run 'quelvox setup' or export ELEVENLABS_API_KEY=..."},
           {"assemblyai", "assemblyai API key not set. Run 'quelvox setup' or export ASSEMBLY_API_KEY=..."},
           {"quelvox", "quelvox API key not set. Run 'quelvox setup' or export QUELVOX_API_KEY=..."}}) {
    SCOPED_TRACE(c.name);
    // No api_key is given and the test creates no song.mp3, so the expected message also shows
    // that the missing key is reported ahead of a missing input.
    auto res = FindProvider(c.name)->transcribe(Context::Background(), {.input = "song.mp3"});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.error);
  }
}

// The built providers share one upload path: the file streams from disk and arrives whole, a
// redirect on the same origin is followed, and one to another origin is refused before the key
// can reach it.
TEST(ProvidersTest, UploadsStreamWholeAndRedirectsKeepTheKeyAtHome) {
  testing::TempDir dir, tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  std::string audio(8 * 1024 * 1024, '\0');
  // Bytes depend on their position, so a lost, repeated or swapped block is likely to show in the
  // comparison below. For i = 1 the product shifted by 13 is 324027, whose low byte is 0xBB.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string input = dir.Write("long take.wav", audio);
  const std::string key = "secret-key-0123456789";
  struct Case {
    std::string provider, base_variable, base_path, path, key_header, key_value, refused;
  };
  for (const Case& c :
       std::vector<Case>{{"openai", "OPENAI_BASE_URL", "/v1", "/v1/audio/transcriptions", "Authorization",
                          "Bearer " + key, "error transcribing audio: openai API error (HTTP 307)"},
                         {"elevenlabs", "ELEVENLABS_BASE_URL", "", "/v1/speech-to-text", "xi-api-key", key,
                          "[001] Transcription service error"}}) {
    SCOPED_TRACE(c.provider);
    FakeServer server, elsewhere;
    testing::ScopedEnv base(c.base_variable, server.url() + c.base_path);
    // Both servers serve /moved, with different texts, so the transcript alone tells which of them
    // answered.
    server.Handle("POST", "/moved", testing::Reply(200, R"({"text":"ok","words":[]})"));
    elsewhere.Handle("POST", "/moved", testing::Reply(200, R"({"text":"stolen","words":[]})"));
    // The input holds pattern bytes, not real audio. With no_preprocess it is sent as it is, which
    // lets the received part be compared with `audio` byte for byte.
    TranscribeRequest req{.input = input, .api_key = key, .no_preprocess = true};
    testing::LogCapture log;

    // A 307 keeps the method and the body, so following it means sending the whole upload a second
    // time, from its first byte.
    server.Handle("POST", c.path, testing::Redirect("/moved", 307));
    auto moved = FindProvider(c.provider)->transcribe(Context::Background(), req);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->text, "ok");
    // The last request is the one after the redirect; the first hop to c.path comes before it.
    auto sent = server.requests().back();
    EXPECT_EQ(sent.path, "/moved");
    EXPECT_EQ(sent.Header(c.key_header), c.key_value);
    ASSERT_NE(sent.Part("file"), nullptr);
    EXPECT_EQ(sent.Part("file")->filename, "long take.wav");
    // Compared inside EXPECT_TRUE so that a failure prints the received size and not two 8 MiB
    // strings.
    EXPECT_TRUE(sent.Part("file")->content == audio) << "upload of " << sent.Part("file")->content.size();

    // Same route, now pointing at another port and therefore another origin. The handler
    // registered here has to take the place of the one above.
    server.Handle("POST", c.path, testing::Redirect(elsewhere.url() + "/moved", 307));
    auto away = FindProvider(c.provider)->transcribe(Context::Background(), req);
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().message(), c.refused);
    // Zero requests is stronger than a missing key header: neither the key nor the audio went to
    // the other server.
    EXPECT_EQ(elsewhere.request_count(), 0u);
    EXPECT_THAT(log.text(), Not(HasSubstr(key)));
  }
  // The input belongs to the caller, so neither the successful nor the refused upload may remove
  // it.
  EXPECT_TRUE(std::filesystem::exists(input));
}

// No provider waits for ever: a server that takes the upload and never answers, or sends its
// headers and goes silent, ends the call within the upload limits, and the intermediate is gone.
TEST(ProvidersTest, StalledServersEndWithinTheLimitsAndLeaveNoIntermediate) {
  testing::TempDir dir, tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  std::string input = dir.file("song.wav");
  testing::MakeSine(input, 1.0);
  // Hides quelvox::Provider inside this test; FindProvider still returns the table's own type.
  struct Provider {
    std::string name, base_variable, base_path, path;
  };
  for (const Provider& p :
       std::vector<Provider>{{"openai", "OPENAI_BASE_URL", "/v1", "/v1/audio/transcriptions"},
                             {"elevenlabs", "ELEVENLABS_BASE_URL", "", "/v1/speech-to-text"}}) {
    FakeServer silent;
    silent.Handle("POST", p.path, silent.Hang());
    // Announces 500 body bytes but sends one, so the client has a valid status line and is left
    // waiting for the other 499.
    testing::RawServer headers_only(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{",
        /*hang=*/true);
    for (const std::string& url : {silent.url(), headers_only.url()}) {
      SCOPED_TRACE(p.name + " " + (url == silent.url() ? "never answers" : "stalls after its headers"));
      testing::ScopedEnv base(p.base_variable, url + p.base_path);
      // Limits of 800 ms and 300 ms keep the test short. Preprocessing is not switched off, so
      // there is an intermediate to clean up.
      TranscribeRequest req{
          .input = input,
          .api_key = "key",
          .limits = UploadLimits{std::chrono::milliseconds(800), std::chrono::milliseconds(300)}};
      auto start = std::chrono::steady_clock::now();
      auto res = FindProvider(p.name)->transcribe(Context::Background(), req);
      // The bound is far above the limits on purpose: it proves that the call ends, without
      // failing on a slow machine.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
      ASSERT_FALSE(res);
      EXPECT_TRUE(res.error().has<RequestTimeout>()) << res.error().message();
      EXPECT_THAT(res.error().message(), ::testing::AnyOf(HasSubstr("timed out"), HasSubstr("stalled")));
      // The song lives in `dir`, so whatever is found in `tmp` was put there by the call itself.
      EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the upload file was left behind";
    }
  }
}

// A word as a fake service sends it: its start and, unless nullopt, its end, in seconds.
struct SentWord {
  std::string text;
  double start;
  std::optional<double> end;
};

// The same flawed answer from every service: a word without an end inside the song and one at its
// end, a reversed pair of times that is a slip, and one that says nothing.
const std::vector<SentWord> kFlawedWords = {
    {"well", 0.2, 0.6},  {"damn", 1.0, std::nullopt}, {"fine", 1.8, 2.2},
    {"shit", 2.5, 2.45}, {"crap", 3.0, 1.0},          {"last", 4.0, std::nullopt},
};

// kFlawedWords as a JSON list in a service's terms: the key of the text, times in `scale` units
// (1000 for milliseconds), and the members every element carries besides.
nlohmann::json flawedList(const std::string& text_key, double scale, const nlohmann::json& extra) {
  nlohmann::json list = nlohmann::json::array();
  for (const SentWord& w : kFlawedWords) {
    // Each element starts from `extra`; the text and times are written afterwards and would win
    // over members of the same name.
    nlohmann::json j = extra;
    j[text_key] = w.text;
    // Rounding to three decimals removes the noise of the multiplication: 2.45 s at scale 1000
    // goes out as 2450.
    j["start"] = std::round(w.start * scale * 1000) / 1000;
    // A missing end leaves the key out altogether; it is not sent as null or 0.
    if (w.end) j["end"] = std::round(*w.end * scale * 1000) / 1000;
    list.push_back(j);
  }
  return list;
}

// Puts each word on one line with three decimals, so that times converted from milliseconds and
// times sent in seconds compare equal as text.
std::vector<std::string> timed(const std::vector<Word>& words) {
  std::vector<std::string> out;
  for (const Word& w : words) out.push_back(fmt::format("{} {:.3f}-{:.3f}", w.word, w.start, w.end));
  return out;
}

// Every provider's answer passes the one repair: the render can use each word's window, and a
// word whose times say nothing is left out with a warning instead of being reported as covered.
TEST(TranscribeWithProviderTest, EveryServicesWordsComeWithUsableTimes) {
  testing::TempDir dir, tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  testing::ScopedEnv no_limit("QUELVOX_MAX_SONG_MINUTES", std::nullopt);
  std::string input = dir.file("song.wav");
  // The length of 5 s matters: it is the end expected for "last", which has no following word.
  testing::MakeSine(input, 5, 440, 8000, 1);
  const std::string text = "well damn fine shit crap last";

  FakeServer openai, elevenlabs;
  testing::FakeAssemblyAI assemblyai;
  testing::FakeBackend backend;
  openai.Handle(
      "POST", "/v1/audio/transcriptions",
      testing::Reply(
          200,
          nlohmann::json{{"text", text}, {"words", flawedList("word", 1, nlohmann::json::object())}}.dump()));
  elevenlabs.Handle(
      "POST", "/v1/speech-to-text",
      testing::Reply(
          200, nlohmann::json{{"text", text}, {"words", flawedList("text", 1, {{"type", "word"}})}}.dump()));
  // This service's times are in milliseconds, hence the scale of 1000: "well" goes out as 200 to
  // 600.
  assemblyai.SetPollAnswers({nlohmann::json{{"id", "t-1"},
                                            {"status", "completed"},
                                            {"text", text},
                                            {"words", flawedList("text", 1000, {{"confidence", 0.9}})}}
                                 .dump()});
  backend.SetJobAnswers({nlohmann::json{
      {"status", "completed"}, {"resultText", text}, {"words", flawedList("word", 1, {{"confidence", 0.9}})}}
                             .dump()});
  testing::ScopedEnv openai_url("OPENAI_BASE_URL", openai.url() + "/v1");
  testing::ScopedEnv elevenlabs_url("ELEVENLABS_BASE_URL", elevenlabs.url());
  testing::ScopedEnv assemblyai_url("ASSEMBLYAI_BASE_URL", assemblyai.url());

  for (const char* name : {"openai", "elevenlabs", "assemblyai", "quelvox"}) {
    SCOPED_TRACE(name);
    // Waits between polls go to the fake clock, and a new one for each provider keeps the runs
    // apart.
    testing::FakeClock clock;
    testing::LogCapture log;
    // The quelvox backend's address travels in the request, while the other three providers find
    // theirs in the variables set above.
    TranscribeRequest req{.input = input,
                          .api_key = std::string("key-for-") + name,
                          .no_preprocess = true,
                          .backend_base_url = backend.url(),
                          .seams = {.clock = &clock}};
    auto res = TranscribeWithProvider(*FindProvider(name), Context::Background(), req);
    ASSERT_TRUE(res) << res.error().message();
    // "damn" has no end and gets 1.8, where "fine" starts; "last" gets 5.0, the end of the song.
    // "shit" came as 2.5 to 2.45, only 0.05 s the wrong way round, and is swapped. "crap" ends 2 s
    // before it starts and is dropped, so five of the six words remain.
    EXPECT_THAT(timed(res->words),
                ::testing::ElementsAre("well 0.200-0.600", "damn 1.000-1.800", "fine 1.800-2.200",
                                       "shit 2.450-2.500", "last 4.000-5.000"));
    for (const Word& w : res->words) {
      // Only an invented end asks for review. The swapped pair keeps the service's own two times
      // and is not flagged.
      bool estimated = w.word == "damn" || w.word == "last";
      EXPECT_EQ(w.needs_review, estimated) << w.word;
      if (estimated) {
        EXPECT_EQ(w.review_reason, "Word has no end time. Muting window is estimated.");
      }
    }
    EXPECT_THAT(log.text(), HasSubstr("warning: word \"crap\" left out of the transcript: it ends at 1.000s, "
                                      "before its start at 3.000s, so it cannot be placed or covered\n"));
  }
}

}  // namespace
}  // namespace quelvox
