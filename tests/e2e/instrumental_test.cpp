// The instrumental effect with a local manifest through the built binary: a song made of a bed and
// a vocal tone, and a piece that is the bed alone covering part of the song.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "cache/cache.h"
#include "run/instrumental_decisions.h"
#include "support/audio.h"
#include "support/fake_backend.h"
#include "support/fake_instrumental.h"
#include "support/fake_server.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quelvox::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The filter strings in `Song` and `Piece` spell out the same 44100, so a change here has to be
// made there too.
constexpr int kRate = 44100;
// The bed depends only on `t`, so a song and a piece generated separately have the same phase at
// the same song second. With the vocal added, the peak stays at or below 0.3 + 0.2 + 0.2 = 0.7,
// clear of full scale.
constexpr char kBed[] = "0.3*sin(2*PI*80*t)+0.2*sin(2*PI*220*t)";
constexpr double kVocalHz = 1000;

// The change in dB of `freq` between `before` and `after` over [from, to).
double changeDB(const std::vector<float>& before, const std::vector<float>& after, double from, double to,
                double freq) {
  // These are powers, so the factor is 10: a millionth of the power left gives -60 dB. The floor
  // of 1e-30 keeps a tone that is gone completely from giving minus infinity. `before` has no
  // floor, so `freq` has to be present in it.
  return 10 *
         std::log10(std::max(TonePower(after, from, to, freq), 1e-30) / TonePower(before, from, to, freq));
}

// Holds the generators for the song and its bed, and runs the binary with a HOME, a working folder
// and a temporary folder of its own, so a test can also check what a run leaves behind.
class InstrumentalTest : public ::testing::Test {
 protected:
  // `seconds` of the song: the bed plus the vocal tone.
  std::string Song(double seconds) {
    std::string path = dir_.file("song.wav");
    RunFFmpeg({"-f", "lavfi", "-i",
               fmt::format("aevalsrc={}+0.2*sin(2*PI*{}*t):s=44100:d={}", kBed, kVocalHz, seconds), "-ac",
               "2", "-c:a", "pcm_s16le", "-y", path});
    return path;
  }
  // The bed alone from `from` to `to` song seconds, changed by `db`.
  std::string Piece(const std::string& name, double from, double to, double db) {
    std::string path = dir_.file(name);
    // The bed is generated from song second 0 and then cut, which keeps its phase in step with the
    // song. `Piece("bed.wav", 2, 7, -2)` makes 8 seconds and keeps 2 to 7; `asetpts` then restarts
    // the clock, so second 0 of the file is song second 2. Float samples keep the level change
    // free of 16-bit rounding.
    RunFFmpeg({"-f", "lavfi", "-i", fmt::format("aevalsrc={}:s=44100:d={}", kBed, to + 1), "-af",
               fmt::format("atrim={}:{},asetpts=N/SR/TB,volume={}dB", from, to, db), "-ac", "2", "-c:a",
               "pcm_f32le", "-y", path});
    return path;
  }
  RunResult Run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    RunOptions opts;
    opts.env = std::move(env);
    // HOME and TMPDIR are assigned after the caller's variables and replace them, so no test can
    // point the binary away from the folders checked here.
    opts.env["HOME"] = home_.path().string();
    opts.env["TMPDIR"] = tmp_.path().string();
    opts.cwd = dir_.path().string();
    return RunQuelvox(args, opts);
  }
  // Lists what remains in the run's temporary folder. Compared with `ElementsAre()`, which matches
  // only an empty list, it shows that the run removed its working files.
  std::vector<std::string> TempLeftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) out.push_back(e.path().filename().string());
    return out;
  }

  TempDir home_, dir_, tmp_;
};

TEST_F(InstrumentalTest, WordsFileSplicesTheBedAtTheSongsLevelAndMutesUncoveredWords) {
  std::string song = Song(8);
  // The piece was made 2 dB quieter than the song: level matching brings it back.
  std::string piece = Piece("bed.wav", 2, 7, -2);
  // The first piece names a file that does not exist and is the only one whose core reaches song
  // seconds 7 to 8. The run has to warn about it and go on with the second. Doubled braces are how
  // fmt writes a literal brace.
  dir_.Write("m.json",
             fmt::format(R"({{"pieces":[)"
                         R"({{"file":"{}","pieceStart":7,"pieceEnd":8,"coreStart":7,"coreEnd":8}},)"
                         R"({{"file":"{}","pieceStart":2,"pieceEnd":7,"coreStart":2.5,"coreEnd":6.5}}]}})",
                         dir_.file("missing.wav"), piece));
  // Words "a" and "b" lie inside the usable core from 2.5 to 6.5. Word "c" at 7.2 lies only in the
  // core of the missing piece, so it is the one counted as a fallback.
  dir_.Write("w.json", R"([{"word":"a","start":3.0,"end":3.5,"action":"instrumental"},)"
                       R"({"word":"b","start":5.0,"end":5.4,"action":"instrumental"},)"
                       R"({"word":"c","start":7.2,"end":7.5,"action":"instrumental"}])");

  RunResult r =
      Run({"clean", "song.wav", "--words-file", "w.json", "--instrumental-manifest", "m.json", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto events = Events(r.out);
  const nlohmann::json* spliced = FindEvent(events, "instrumental_spliced");
  ASSERT_TRUE(spliced) << r.out;
  // Pieces are reported by their position in the manifest, so the skipped first entry still counts
  // and the bed is number 1.
  EXPECT_EQ((*spliced)["pieces"], nlohmann::json::array({1}));
  const nlohmann::json* fallback = FindEvent(events, "instrumental_fallback");
  ASSERT_TRUE(fallback) << r.out;
  EXPECT_EQ((*fallback)["count"], 1);
  EXPECT_THAT(r.err,
              HasSubstr(fmt::format("warning: instrumental piece \"{}\": stat ", dir_.file("missing.wav"))));
  EXPECT_THAT(r.err, HasSubstr("[effects] Instrumental level match at 2.750s: +2.00 dB before peak control"));
  EXPECT_THAT(TempLeftovers(), ElementsAre());

  std::vector<float> in = DecodePCM(song), out = DecodePCM(dir_.file("song (clean).mp3"));
  // The windows lie 0.05 s inside each word, 3.05 to 3.45 for the word from 3.0 to 3.5, which
  // keeps the transitions at its edges out of the measurement.
  for (auto [from, to] : {std::pair{3.05, 3.45}, std::pair{5.05, 5.35}}) {
    SCOPED_TRACE(from);
    EXPECT_LT(changeDB(in, out, from, to, kVocalHz), -60);  // no vocal
    EXPECT_NEAR(changeDB(in, out, from, to, 80), 0, 0.3);   // the bed at the song's level
    EXPECT_NEAR(changeDB(in, out, from, to, 220), 0, 0.3);
  }
  // Between the words all three tones, the vocal included, have to keep their level. The windows
  // stay at least 0.2 s away from the nearest word.
  for (auto [from, to] : {std::pair{0.5, 2.5}, std::pair{3.8, 4.6}, std::pair{5.7, 7.0}}) {
    SCOPED_TRACE(from);
    for (double f : {80.0, 220.0, kVocalHz}) EXPECT_NEAR(changeDB(in, out, from, to, f), 0, 0.3) << f;
  }
  // This window is 0.05 s wider than the word on both sides, so the silence has to reach past its
  // edges. The level of the whole signal is measured, because muting removes the bed as well.
  EXPECT_LT(DBFS(RMS(out, 7.15, 7.55, kRate)), -70);  // outside every core: muted
}

TEST_F(InstrumentalTest, PipelineReportsTheSplicedPieces) {
  FakeServer whisper;
  whisper.Handle(
      "POST", "/v1/audio/transcriptions",
      Reply(200, R"({"text":"well damn fine","words":[{"word":"well","start":0.2,"end":0.6},)"
                 R"({"word":"damn","start":1.0,"end":1.5},{"word":"fine","start":2.0,"end":2.4}]})"));
  Song(3);
  // The one piece covers the whole song at the song's own level, so the flagged word from 1.0 to
  // 1.5 lies inside its core and no fallback may occur.
  dir_.Write("m.json", fmt::format(R"({{"pieces":[{{"file":"{}","pieceStart":0,"pieceEnd":3,)"
                                   R"("coreStart":0,"coreEnd":3}}]}})",
                                   Piece("bed.wav", 0, 3, 0)));
  dir_.Write("bad.txt", "damn\n");
  RunResult r = Run({"clean", "song.wav", "--json", "--provider", "openai", "--effect", "instrumental",
                     "--instrumental-manifest", "m.json", "--badwords-file", "bad.txt"},
                    {{"OPENAI_API_KEY", "sk-test"}, {"OPENAI_BASE_URL", whisper.url() + "/v1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto events = Events(r.out);
  const nlohmann::json* spliced = FindEvent(events, "instrumental_spliced");
  ASSERT_TRUE(spliced) << r.out;
  EXPECT_EQ((*spliced)["pieces"], nlohmann::json::array({0}));
  EXPECT_EQ((*spliced)["file"], dir_.file("song.wav"));  // attributed also when -j runs several files
  EXPECT_EQ((*spliced)["index"], 1);
  EXPECT_FALSE(FindEvent(events, "instrumental_fallback")) << r.out;

  std::vector<float> out = DecodePCM(dir_.file("song (clean).mp3"));
  EXPECT_LT(changeDB(DecodePCM(dir_.file("song.wav")), out, 1.05, 1.45, kVocalHz), -60);
  EXPECT_THAT(TempLeftovers(), ElementsAre());
}

// The backend's instrumental service with a transcript the cache holds (the backend provider
// itself is not needed: the cached words and their upload serve).
class RemoteInstrumentalTest : public InstrumentalTest {
 protected:
  static constexpr char kKey[] = "qv-key";

  // Caches `words` for `song` as a run against `base_url` with `key` would have left them.
  void CacheTranscript(const std::string& song, const std::string& base_url, const std::string& key) {
    // `SaveCache` runs in the test process and not in the binary, so HOME has to name the folder
    // the binary will be given; otherwise the run would not find the entry.
    ScopedEnv home("HOME", home_.path().string());
    CacheEntry entry;
    entry.input_path = song;
    for (auto [text, start, end] :
         {std::tuple{"well", 1.0, 1.4}, std::tuple{"damn", 3.0, 3.5}, std::tuple{"fine", 5.0, 5.4}}) {
      Word w;
      w.word = text;
      w.start = start;
      w.end = end;
      entry.words.push_back(w);
    }
    entry.instrumental_upload_id = "up-1";
    CLIConfig cfg;
    cfg.quelvox_api_base_url = base_url;
    // The scope ties the upload to a backend address and a key. A run with the same pair may use
    // the upload again, while one with another key may not, which the test with "someone-else"
    // relies on.
    entry.instrumental_upload_scope = instrumentalUploadScope(cfg, key);
    // A failed ASSERT returns only from this helper, which is why the helper is void; the calling
    // test goes on after it.
    ASSERT_TRUE(SaveCache(entry));
  }
  // Of the cached words only "damn" is in the list written here, so one word is flagged. The word
  // list and model addresses cannot be reached, which leaves the fake service as the only one that
  // answers.
  RunResult RunRemote(const std::string& key, std::vector<std::string> extra = {}) {
    dir_.Write("bad.txt", "damn\n");
    std::vector<std::string> args{"clean",    "song.wav",     "--json",          "--provider", "quelvox",
                                  "--effect", "instrumental", "--badwords-file", "bad.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, {{"QUELVOX_API_KEY", key},
                      {"QUELVOX_API_BASE_URL", service_.url()},
                      {"QUELVOX_WORDS_BASE_URL", "http://127.0.0.1:9"},
                      {"QUELVOX_AI_BASE_URL", "http://127.0.0.1:9/v1"},
                      {"QUELVOX_AI_MODEL", "m"},
                      {"QUELVOX_AI_API_KEY", "ai-key"}});
  }

  FakeInstrumentalService service_;
};

TEST_F(RemoteInstrumentalTest, ServedPieceReplacesTheFlaggedWord) {
  std::string song = Song(8);
  service_.AddPiece(2, 7, 2.5, 6.5, ReadFile(Piece("bed.wav", 2, 7, 0)));
  CacheTranscript(song, service_.url(), kKey);
  service_.ExpireUpload();  // the backend dropped the upload: it is sent again

  RunResult r = RunRemote(kKey);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto events = Events(r.out);
  EXPECT_FALSE(FindEvent(events, "instrumental_fallback")) << r.out;
  bool waited = false;
  for (const auto& e : events) {
    // The defaults of -1 let progress events without these fields count as no match instead of
    // throwing.
    waited = waited || (e["event"] == "progress" && e["stage"] == "preparing_instrumental" &&
                        e.value("current", -1) == 1 && e.value("total", -1) == 1);
  }
  EXPECT_TRUE(waited) << r.out;
  auto upload = service_.Requests("upload");
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(upload[0].query.find("uploadId")->second, "up-1");
  // Comparing inside EXPECT_TRUE keeps a failure from printing the bytes of the whole song.
  EXPECT_TRUE(upload[0].body == ReadFile(song));
  EXPECT_THAT(r.out, HasSubstr(R"("stage":"refreshing_instrumental_upload")"));
  auto ensure = service_.Requests("ensure");
  // The first request meets the expired upload; the second follows the new upload, which was sent
  // under the same id. Comparing parsed JSON makes key order irrelevant and lets 3 equal 3.0.
  ASSERT_EQ(ensure.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(ensure[1].body),
            nlohmann::json::parse(R"({"uploadId":"up-1","words":[{"start":3,"end":3.5}]})"));
  EXPECT_EQ(service_.Requests("preflight").size(), 1u);  // availability only: the upload is usable
  EXPECT_THAT(TempLeftovers(), ElementsAre());

  std::vector<float> in = DecodePCM(song), out = DecodePCM(dir_.file("song (clean).mp3"));
  EXPECT_LT(changeDB(in, out, 3.05, 3.45, kVocalHz), -60);
  EXPECT_NEAR(changeDB(in, out, 3.05, 3.45, 80), 0, 0.5);  // the bed goes on
}

TEST_F(RemoteInstrumentalTest, BackendProviderTranscribesAndTheServiceFillsTheWord) {
  std::string song = Song(4);
  // No transcript is cached in this test, so the run has to transcribe. Both fakes answer on one
  // server because the binary gets a single backend address, and this one has to be set up before
  // the run.
  FakeBackend backend(service_.server());  // one backend: transcription and instrumental service
  service_.AddPiece(0.5, 2.5, 0.8, 2.2, ReadFile(Piece("bed.wav", 0.5, 2.5, 0)));

  RunResult r = RunRemote(kKey);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(backend.Requests(FakeBackend::kStart).size(), 1u);
  auto ensure = service_.Requests("ensure");
  ASSERT_FALSE(ensure.empty());
  // The transcription's upload serves the separation: nothing is sent twice.
  EXPECT_EQ(nlohmann::json::parse(ensure[0].body),
            nlohmann::json::parse(R"({"uploadId":"up-1","words":[{"start":1,"end":1.5}]})"));
  EXPECT_TRUE(service_.Requests("upload").empty());
  auto events = Events(r.out);
  EXPECT_FALSE(FindEvent(events, "instrumental_fallback")) << r.out;
  const nlohmann::json* done = FindEvent(events, "done");
  ASSERT_TRUE(done) << r.out;
  EXPECT_EQ((*done)["words_muted"], 1);
  EXPECT_THAT(TempLeftovers(), ElementsAre());

  std::vector<float> in = DecodePCM(song), out = DecodePCM(dir_.file("song (clean).mp3"));
  EXPECT_LT(changeDB(in, out, 1.05, 1.45, kVocalHz), -60);
  EXPECT_NEAR(changeDB(in, out, 1.05, 1.45, 80), 0, 0.5);      // the bed goes on
  EXPECT_NEAR(changeDB(in, out, 3.0, 3.5, kVocalHz), 0, 0.5);  // the rest is untouched
}

TEST_F(RemoteInstrumentalTest, UploadOfAnotherAccountIsNotReusedAndTheWordFallsBackToMute) {
  std::string song = Song(4);
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::string reason;
    size_t preflights;
  };
  for (const Case& c : std::vector<Case>{
           // The estimate allows a new transcription, which this build cannot make.
           {"estimate", {}, "preparation_failed", 2},
           // A fresh transcript would need a new review (the unreachable model falls back).
           {"reviewed", {"--ai-review"}, "original-transcript-required", 1},
       }) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case cached, so that each case starts from nothing but the entry
    // written next, whose key differs from the one the run uses.
    fs::remove_all(home_.path() / ".quelvox");
    CacheTranscript(song, service_.url(), "someone-else");
    // The service keeps the requests of earlier cases, so only the difference from this count
    // belongs to the current run.
    size_t before = service_.Requests("preflight").size();
    RunResult r = RunRemote(kKey, c.extra);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto events = Events(r.out);
    const nlohmann::json* fallback = FindEvent(events, "instrumental_fallback");
    ASSERT_TRUE(fallback) << r.out;
    EXPECT_EQ((*fallback)["count"], 1);
    EXPECT_EQ((*fallback)["reason"], c.reason);
    auto preflights = service_.Requests("preflight");
    ASSERT_EQ(preflights.size() - before, c.preflights);
    // Where there are two, the last is the estimate: a POST that carries the flagged span. The
    // reviewed case stops after one, since its words cannot be exchanged for a new transcript.
    if (c.preflights == 2) {
      EXPECT_EQ(preflights.back().method, "POST");
      EXPECT_EQ(nlohmann::json::parse(preflights.back().body)["words"],
                nlohmann::json::parse(R"([{"start":3,"end":3.5}])"));
    }
    // No separation may be requested for an upload that belongs to another key; the word is muted
    // instead, which the level below confirms.
    EXPECT_TRUE(service_.Requests("ensure").empty());
    std::vector<float> out = DecodePCM(dir_.file("song (clean).mp3"));
    EXPECT_LT(DBFS(RMS(out, 3.05, 3.45, kRate)), -70);
    // The next case has to write its own output; a file left here could pass the level check in
    // its place.
    fs::remove(dir_.file("song (clean).mp3"));
  }
}

}  // namespace
}  // namespace quelvox::testing
