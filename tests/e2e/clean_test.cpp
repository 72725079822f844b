// Whole clean runs of the built binary against a fake transcription server on 127.0.0.1: the
// event stream, the rendered audio, the cache and the batch exit codes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "support/answers.h"
#include "support/audio.h"
#include "support/fake_server.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace quelvox::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// "event" or "event:stage" of every line but the percent events.
std::vector<std::string> Kinds(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> kinds;
  for (const auto& e : events) {
    if (e.contains("percent")) continue;  // how far a stage has come, not a stage of its own
    // Each event must carry an "event" key. The element is const, so looking up a missing key is
    // undefined in nlohmann::json and does not yield null.
    std::string k = e["event"];
    // A progress event with stage "detecting" becomes "progress:detecting", while "done" stays as
    // it is. The explicit get is needed because a json value does not append to a std::string.
    if (k == "progress") k += ":" + e["stage"].get<std::string>();
    kinds.push_back(k);
  }
  return kinds;
}

// GoogleTest builds a new fixture for each test, so no cache, song or recorded request passes from
// one test to the next. Within a test, runs share the same HOME, which is what lets a later run
// find the cache of an earlier one.
class CleanTest : public ::testing::Test {
 protected:
  // This is the default answer. A test that needs another calls Handle or Script again for the
  // same route before it runs the binary.
  void SetUp() override { server_.Handle("POST", "/v1/audio/transcriptions", Reply(200, kWhisperAnswer)); }
  // The provider is pinned through the environment and its base URL points at server_, so
  // transcription stays on the local machine. The working directory is dir_, so relative arguments
  // such as "album" or "out" resolve there. Tests that need another provider or extra variables
  // fill in their own RunOptions.
  RunResult Run(std::vector<std::string> args) {
    RunOptions opts;
    opts.env["HOME"] = home_.path().string();
    opts.env["OPENAI_API_KEY"] = "sk-test-secret";
    opts.env["OPENAI_BASE_URL"] = server_.url() + "/v1";
    opts.env["QUELVOX_PROVIDER"] = "openai";
    opts.cwd = dir_.path().string();
    return RunQuelvox(args, opts);
  }
  // The name may hold a folder, as in "album/a.mp3"; the tests create that folder first. The
  // result is the path under dir_, which can be passed to Run or compared with the paths in
  // events.
  std::string Song(const std::string& name, double seconds = 3) {
    std::string path = dir_.file(name);
    MakeSine(path, seconds, 440, 44100, 2, 0.5);
    return path;
  }

  // HOME and the working directory are kept apart, so cache files do not turn up in a scan of the
  // songs or in a count of outputs.
  TempDir home_, dir_;
  FakeServer server_;
};

// Three runs over one song change one input at a time. The stage names show which steps ran again,
// and the request count shows whether the provider was called.
TEST_F(CleanTest, SingleFileEndToEndThenFromTheCache) {
  std::string song = Song("song.mp3");
  auto first = Run({"clean", song, "--json", "--badwords-file", dir_.Write("bad.txt", "damn\n")});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto events = Events(first.out);
  EXPECT_THAT(Kinds(events), ElementsAre("meta", "start", "progress:preprocessing", "progress:transcribing",
                                         "progress:detecting", "progress:processing", "done"));
  const auto& done = events.back();
  std::string output = dir_.file("song (clean).mp3");
  EXPECT_EQ(done["output"], output);
  EXPECT_EQ(done["words_muted"], 1);
  EXPECT_EQ(done["flagged_words"][0]["word"], "damn");
  EXPECT_EQ(done["flagged_words"][0]["action"], "mute");
  EXPECT_EQ(done["ai_status"], "disabled");
  // The tone lasts 3 seconds, so this is not the length of the audio file. It equals the end time
  // of the word "fine" in the provider's answer.
  EXPECT_EQ(done["duration_sec"], 2.4);
  EXPECT_THAT(first.out, ::testing::Not(HasSubstr("sk-test-secret")));
  EXPECT_THAT(first.err, ::testing::Not(HasSubstr("sk-test-secret")));
  // This is an ASSERT because the next line indexes the first request, which must exist.
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].Header("Authorization"), "Bearer sk-test-secret");

  // The flagged word is silent in the output; the rest of the tone is kept.
  auto pcm = DecodePCM(output);
  // The word lies at 1.0-1.5 s. Measuring 1.05-1.45 leaves 50 ms at each end, so sound near the
  // edges of the cut does not count. -60 dBFS is a thousandth of full scale, and -12 dBFS is about
  // a quarter.
  EXPECT_LT(DBFS(RMS(pcm, 1.05, 1.45, 44100)), -60);
  EXPECT_GT(DBFS(RMS(pcm, 0.2, 0.8, 44100)), -12);

  // A second run with another effect reuses transcript and detection and calls no provider.
  auto second = Run({"clean", song, "--json", "--badwords-file", dir_.file("bad.txt"), "--effect", "beep"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(Kinds(Events(second.out)), ElementsAre("meta", "start", "progress:cached_transcript",
                                                     "progress:cached", "progress:processing", "done"));
  // The flagged word comes from the cached detection of a run that muted it, yet it must carry the
  // action of the present effect. A cached "mute" passed through unchanged would fail here.
  EXPECT_EQ(Events(second.out).back()["flagged_words"][0]["action"], "beep");
  EXPECT_EQ(server_.request_count(), 1u);

  // A changed list keeps the transcript but detects again.
  auto third = Run({"clean", song, "--json", "--badwords-file", dir_.Write("bad2.txt", "fine\n")});
  ASSERT_EQ(third.exit_code, 0) << third.err;
  // "progress:detecting" stands where the second run had "progress:cached": the detection depends
  // on the list, the transcript does not.
  EXPECT_THAT(Kinds(Events(third.out)), ElementsAre("meta", "start", "progress:cached_transcript",
                                                    "progress:detecting", "progress:processing", "done"));
  EXPECT_EQ(Events(third.out).back()["flagged_words"][0]["word"], "fine");
  EXPECT_EQ(server_.request_count(), 1u);
}

// An allowlist edited in place (same path) takes effect at once: the word is no longer muted, and
// only the detection runs again.
TEST_F(CleanTest, EditedAllowlistTakesEffectWithoutATranscription) {
  std::string song = Song("song.mp3");
  // Both listed words occur in the transcript. The allowlist exempts "fine", so the first run
  // mutes "damn" alone.
  std::string bad = dir_.Write("bad.txt", "damn\nfine\n"), allow = dir_.Write("allow.txt", "fine\n");
  auto first = Run({"clean", song, "--json", "--badwords-file", bad, "--allowlist", allow});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(Events(first.out).back()["words_muted"], 1);
  // The path and the command line stay the same and just the content changes, so a cached
  // detection matched by path alone would wrongly be reused.
  dir_.Write("allow.txt", "fine\ndamn\n");
  auto second = Run({"clean", song, "--json", "--badwords-file", bad, "--allowlist", allow});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(Kinds(Events(second.out)), ElementsAre("meta", "start", "progress:cached_transcript",
                                                     "progress:detecting", "progress:processing", "done"));
  EXPECT_EQ(Events(second.out).back()["words_muted"], 0);
  EXPECT_EQ(server_.request_count(), 1u);
  // The first run left this same file silent at 1.05-1.45 s. Hearing the tone there proves that
  // the output was rendered again, even with no word to mute.
  EXPECT_GT(DBFS(RMS(DecodePCM(dir_.file("song (clean).mp3")), 1.05, 1.45, 44100)), -12);
}

TEST_F(CleanTest, BatchReportsEveryFileAndEndsWithPartialFailure) {
  fs::create_directories(dir_.path() / "album");
  Song("album/a.mp3", 2.6);
  Song("album/b.mp3", 2.6);
  Song("album/c.mp3", 2.6);
  // The second request fails; the others succeed.
  server_.Script("POST", "/v1/audio/transcriptions",
                 {Reply(200, kWhisperAnswer), Reply(500, R"({"error":{"message":"boom"}})"),
                  Reply(200, kWhisperAnswer)});
  // With two workers it is not fixed which song gets the second, failing answer. The checks below
  // therefore count events and do not name files.
  auto r = Run({"clean", "album", "-j", "2", "--json", "--badwords-file", dir_.Write("bad.txt", "damn\n"),
                "--output-dir", "out"});
  // Exit code 5 stands for a batch in which some files failed and others succeeded. The error
  // event of the single file has its own code, 1.
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_THAT(r.err, HasSubstr("batch completed with 1/3 files failed"));
  auto events = Events(r.out);
  int done = 0, errors = 0;
  for (const auto& e : events) {
    if (e["event"] == "done") ++done;
    if (e["event"] == "error") {
      ++errors;
      EXPECT_EQ(e["stage"], "transient_error");  // a 500 is worth retrying later
      EXPECT_EQ(e["code"], 1);
    }
  }
  EXPECT_EQ(done, 2);
  EXPECT_EQ(errors, 1);
  const auto& last = events.back();
  EXPECT_EQ(last["event"], "batch_complete");
  EXPECT_EQ(last["total"], 3);
  EXPECT_EQ(last["succeeded"], 2);
  EXPECT_EQ(last["failed"], 1);
  // Each of the two successful songs has one "damn", so the sum is 2; the failed song adds
  // nothing.
  EXPECT_EQ(last["total_words_muted"], 2);
  // A default-constructed directory_iterator is the end, so the distance is the number of entries.
  // Exactly two means that the failed song left no partial file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "out"), fs::directory_iterator()), 2);
}

// This run has no --json, so the results are read as text from stderr. The unreadable song is
// reported as an error, yet the dry run still ends with 0.
TEST_F(CleanTest, DryRunReportsAndWritesNothing) {
  std::string song = Song("song.mp3");
  dir_.Write("broken.mp3", "this is not audio");
  auto r = Run({"clean", ".", "--dry-run", "--badwords-file", dir_.Write("bad.txt", "damn\n")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("/broken.mp3 → ERROR: "));
  EXPECT_THAT(r.err, HasSubstr("/song.mp3 (dry-run): 1 words would be muted\n  \"damn\"  [1.000s-1.500s]\n"));
  EXPECT_FALSE(fs::exists(dir_.file("song (clean).mp3")));
  // The dry run calls the provider but must not leave cached files in HOME either.
  EXPECT_FALSE(fs::exists(home_.path() / ".quelvox" / "cached_files"));
}

TEST_F(CleanTest, ReviewPageFromTheProviderWithAndWithoutTheRender) {
  Song("song.mp3");
  std::string bad = dir_.Write("bad.txt", "damn\n");
  // The dry run has to come first. The real run leaves "song (clean).mp3" behind, and a dry run
  // after it would fail the check that no output exists.
  for (bool dry : {true, false}) {
    std::vector<std::string> args = {"clean", "song.mp3", "--badwords-file", bad, "--review", "page.html"};
    if (dry) args.push_back("--dry-run");
    auto r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string page = ReadFile(dir_.file("page.html"));
    // A flagged word carries an "action" key. The unflagged "fine" below ends after "confidence",
    // so the closing brace in the search text proves that it has none.
    EXPECT_NE(page.find(R"({"word":"damn","start":1,"end":1.5,"confidence":1,"action":"mute"})"), page.npos);
    EXPECT_NE(page.find(R"({"word":"fine","start":2,"end":2.4,"confidence":1})"), page.npos);
    EXPECT_EQ(fs::exists(dir_.file("song (clean).mp3")), !dry);
    // Without this the second round could pass on the page written by the first.
    fs::remove(dir_.file("page.html"));
  }
}

// The suffix "-radio" gives the name "song-radio.mp3", which is already taken by a file the tool
// did not make. The output must move to a numbered name and leave that content as it was.
TEST_F(CleanTest, LiteralSuffixNeverOverwrites) {
  std::string song = Song("song.mp3");
  dir_.Write("song-radio.mp3", "keep me");
  auto r =
      Run({"clean", song, "--output-suffix", "-radio", "--badwords-file", dir_.Write("bad.txt", "damn\n")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_.file("song-radio.mp3")), "keep me");
  EXPECT_TRUE(fs::exists(dir_.file("2 - song-radio.mp3")));
}

TEST_F(CleanTest, DefaultProviderBatchWritesEveryFile) {
  FakeServer elevenlabs;
  // "damn" at 1.0-1.5 s falls inside both 2-second songs, so each file contributes one muted word.
  // The "spacing" item stands between the words.
  elevenlabs.Handle("POST", "/v1/speech-to-text",
                    Reply(200, R"({"language_code":"en","text":"well damn","words":[)"
                               R"({"text":"well","start":0.2,"end":0.6,"type":"word"},)"
                               R"({"text":" ","start":0.6,"end":1.0,"type":"spacing"},)"
                               R"({"text":"damn","start":1.0,"end":1.5,"type":"word"}]})"));
  fs::create_directories(dir_.path() / "album");
  Song("album/a.mp3", 2);
  Song("album/b.wav", 2);
  // Run is not used because it sets QUELVOX_PROVIDER. Here neither the environment nor the
  // arguments name a provider, so the default must be chosen.
  RunOptions opts;
  opts.env["HOME"] = home_.path().string();
  opts.env["ELEVENLABS_API_KEY"] = "el-key";
  opts.env["ELEVENLABS_BASE_URL"] = elevenlabs.url();
  opts.cwd = dir_.path().string();
  auto r = RunQuelvox(
      {"clean", "album", "--concurrency", "2", "--json", "--badwords-file", dir_.Write("bad.txt", "damn\n")},
      opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto events = Events(r.out);
  // Two workers may interleave their events, so the order is fixed just within one file. The
  // events are grouped by path before they are compared.
  std::map<std::string, std::vector<std::string>> per_file;
  for (const auto& e : events) {
    // The percent check guards the index: Kinds drops percent events, so for one of them it would
    // return an empty vector and [0] would be out of bounds.
    if (e.contains("file") && !e.contains("percent")) per_file[e["file"]].push_back(Kinds({e})[0]);
  }
  for (const char* name : {"album/a.mp3", "album/b.wav"}) {
    EXPECT_THAT(per_file[dir_.file(name)],
                ElementsAre("start", "progress:preprocessing", "progress:transcribing", "progress:detecting",
                            "progress:processing", "done"))
        << name;
  }
  // Comparing the whole object also rules out extra keys, such as "cancelled" or "not_started", in
  // a batch that ran to its end.
  EXPECT_EQ(events.back(),
            nlohmann::json::parse(
                R"({"event":"batch_complete","total":2,"succeeded":2,"failed":0,"total_words_muted":2})"));
  EXPECT_TRUE(fs::exists(dir_.file("album/a (clean).mp3")));
  EXPECT_TRUE(fs::exists(dir_.file("album/b (clean).mp3")));
  EXPECT_EQ(elevenlabs.request_count(), 2u);
}

// Twenty short songs in "many/" for a batch that a rejected key cuts short.
void TwentySongs(const TempDir& dir) {
  fs::create_directories(dir.path() / "many");
  std::string first = dir.file("many/00.mp3");
  MakeSine(first, 0.5, 440, 44100, 2, 0.5);
  // The first song is rendered once and copied 19 times, giving 00.mp3 to 19.mp3. The count must
  // stay at 20, which ExpectBatchStoppedByRejectedKey relies on.
  for (int i = 1; i < 20; ++i) fs::copy_file(first, dir.file(fmt::format("many/{:02}.mp3", i)));
}

// A batch of TwentySongs run with the rejected `key`: it ends with 2 after the files in flight,
// and the key never shows.
void ExpectBatchStoppedByRejectedKey(const RunResult& r, const std::string& key) {
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr("transcription auth failure — aborting batch"));
  auto events = Events(r.out);
  int started = 0;
  for (const auto& e : events) {
    if (e["event"] == "start") ++started;
    // Files cancelled in flight may report an error with another stage, so code 2 is required just
    // for authentication errors.
    if (e["event"] == "error" && e["stage"] == "authentication") {
      EXPECT_EQ(e["code"], 2);
    }
  }
  EXPECT_LE(started, 4);  // only the files already in flight
  // ASSERT guards the back() calls below. In a helper it leaves the helper alone; the calling test
  // goes on.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "batch_complete");
  EXPECT_EQ(events.back()["total"], 20);
  EXPECT_EQ(events.back()["succeeded"], 0);
  // The file the key was refused for fails; the others in flight are cancelled, and the rest
  // never started.
  EXPECT_GE(events.back()["failed"].get<int>(), 1);
  // A count may be absent from the event, hence value() with a default of 0. For example, with 2
  // files started, 1 failed and 1 cancelled add up to 2, and not_started must be 20 - 2 = 18.
  EXPECT_EQ(events.back()["failed"].get<int>() + events.back().value("cancelled", 0), started);
  EXPECT_EQ(events.back().value("not_started", 0), 20 - started);
  EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(key)));
}

TEST_F(CleanTest, AuthenticationFailureStopsTheBatch) {
  FakeServer elevenlabs;
  elevenlabs.Handle("POST", "/v1/speech-to-text",
                    Reply(401, R"({"detail":{"status":"invalid_api_key","message":"Invalid API key"}})"));
  TwentySongs(dir_);
  RunOptions opts;
  opts.env["HOME"] = home_.path().string();
  opts.env["ELEVENLABS_API_KEY"] = "bad-key";
  opts.env["ELEVENLABS_BASE_URL"] = elevenlabs.url();
  opts.cwd = dir_.path().string();
  auto r = RunQuelvox(
      {"clean", "many", "-j", "2", "--json", "--badwords-file", dir_.Write("bad.txt", "damn\n")}, opts);
  ExpectBatchStoppedByRejectedKey(r, "bad-key");
}

// This differs from the previous test in that the server's own error text contains the key.
// Passing that message on unchanged would fail the last check of the helper.
TEST_F(CleanTest, RejectedOpenAIKeyStopsTheBatch) {
  // OpenAI echoes part of the rejected key in its answer.
  server_.Handle("POST", "/v1/audio/transcriptions",
                 Reply(401, R"({"error":{"message":"Incorrect API key provided: sk-test-secret.",)"
                            R"("type":"invalid_request_error","code":"invalid_api_key"}})"));
  TwentySongs(dir_);
  auto r = Run({"clean", "many", "-j", "2", "--json", "--badwords-file", dir_.Write("bad.txt", "damn\n")});
  ExpectBatchStoppedByRejectedKey(r, "sk-test-secret");
  // The limit matches the one on started files: requests must stop along with the batch and not
  // run through all twenty songs.
  EXPECT_LE(server_.request_count(), 4u);
}

TEST_F(CleanTest, AIReviewReplacesListMatchesOrFallsBack) {
  // The review has a server and a key of its own, so its requests can be counted and checked apart
  // from the transcription.
  FakeServer chat;
  // The model flags "fine" (index 2) instead of the list's "damn".
  std::string answer =
      R"({"choices":[{"message":{"content":"```json\n{\"ranges\":[{\"startIndex\":2,\"endIndex\":2,)"
      R"(\"reason\":\"slur\"}]}\n```"},"finish_reason":"stop"}]})";
  // The scripted answers are used in order: the first run gets the review, the second the failure.
  // The review wraps its JSON in a Markdown code fence, which has to be removed before parsing.
  chat.Script("POST", "/v1/chat/completions", {Reply(200, answer), Reply(500, R"({"error":"down"})")});
  std::string song = Song("song.mp3");
  RunOptions opts;
  opts.env["HOME"] = home_.path().string();
  opts.env["OPENAI_API_KEY"] = "sk-test-secret";
  opts.env["OPENAI_BASE_URL"] = server_.url() + "/v1";
  opts.env["QUELVOX_AI_BASE_URL"] = chat.url() + "/v1";
  opts.env["QUELVOX_AI_MODEL"] = "test-model";
  opts.env["QUELVOX_AI_API_KEY"] = "ai-secret";
  opts.cwd = dir_.path().string();
  std::vector<std::string> args = {
      "clean",       song,     "--provider",      "openai",
      "--ai-review", "--json", "--badwords-file", dir_.Write("bad.txt", "damn\n")};
  auto r = RunQuelvox(args, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto done = Events(r.out).back();
  EXPECT_EQ(done["ai_status"], "completed");
  // A size of one shows that the review replaces the list's matches. Merging the two would flag
  // both "damn" and "fine".
  ASSERT_EQ(done["flagged_words"].size(), 1u);
  EXPECT_EQ(done["flagged_words"][0]["word"], "fine");
  EXPECT_EQ(done["flagged_words"][0]["aiReason"], "slur");
  EXPECT_THAT(Kinds(Events(r.out)), ::testing::Contains("progress:ai_review"));
  ASSERT_EQ(chat.request_count(), 1u);
  // The review must send its own key, not the OPENAI_API_KEY that is also set.
  EXPECT_EQ(chat.requests()[0].Header("Authorization"), "Bearer ai-secret");

  // A completed review is cached; forcing a new transcription reviews again, and a failing server
  // falls back to the list's matches without failing the file.
  args.push_back("--force-transcribe");
  r = RunQuelvox(args, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  done = Events(r.out).back();
  EXPECT_EQ(done["ai_status"], "fallback");
  EXPECT_FALSE(done["ai_error"].get<std::string>().empty());
  EXPECT_EQ(done["flagged_words"][0]["word"], "damn");
  EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("ai-secret")));
}

// Folder scans and inputs that could lose data: an earlier clean copy beside its song is not
// cleaned again (and only its song's output replaces it), hidden files and FIFOs are not songs,
// and arguments that name nothing are reported.
TEST_F(CleanTest, FolderRerunsHiddenFilesFifosAndMissingInputs) {
  // Of everything put in this folder just a.mp3 counts as a song, which is why the batch total
  // below is 1.
  fs::create_directories(dir_.file("album"));
  Song("album/a.mp3");
  Song("album/a (clean).mp3");
  dir_.Write("album/._a.mp3", "macOS resource fork");
  // Opening a FIFO for reading blocks until a writer appears, so a scan that took this for a song
  // could hang the run.
  ASSERT_EQ(::mkfifo(dir_.file("album/pipe.mp3").c_str(), 0600), 0);
  auto r = Run({"clean", "album", "--json", "--badwords-file", dir_.Write("bad.txt", "damn\n"), "missing.mp3",
                "nothing-*.mp3"});
  // Arguments that match no file lead to warnings on stderr and do not change the exit code as
  // long as the real song succeeds.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto events = Events(r.out);
  EXPECT_EQ(events.back()["event"], "batch_complete");
  EXPECT_EQ(events.back()["total"], 1);
  EXPECT_THAT(r.err,
              HasSubstr("warning: skipping \"" + dir_.file("album/a (clean).mp3") +
                        "\": it is where the clean copy of \"" + dir_.file("album/a.mp3") + "\" goes"));
  EXPECT_THAT(r.err, HasSubstr("warning: \"missing.mp3\" matches no file"));
  EXPECT_THAT(r.err, HasSubstr("warning: \"nothing-*.mp3\" matches no file"));
  EXPECT_FALSE(fs::exists(dir_.file("album/a (clean) (clean).mp3")));
  EXPECT_FALSE(fs::exists(dir_.file("album/._a (clean).mp3")));
}

// A provider answer with text but no word timings fails the file and is not cached, so a later
// run against a working server mutes the words.
TEST_F(CleanTest, TextWithoutWordTimingsIsAnErrorAndIsNotCached) {
  std::string song = Song("song.mp3");
  std::string bad = dir_.Write("bad.txt", "damn\n");
  // The two answers cover an empty word list and a missing one; both must be told apart from a
  // song without any speech.
  for (const char* answer : {R"({"text":"well damn fine","words":[]})", R"({"text":"well damn fine"})"}) {
    server_.Handle("POST", "/v1/audio/transcriptions", Reply(200, answer));
    auto r = Run({"clean", song, "--json", "--badwords-file", bad});
    EXPECT_EQ(r.exit_code, 1) << answer;
    EXPECT_THAT(r.err, HasSubstr("returned text but no word timings")) << answer;
    EXPECT_FALSE(fs::exists(dir_.file("song (clean).mp3"))) << answer;
  }
  server_.Handle("POST", "/v1/audio/transcriptions", Reply(200, kWhisperAnswer));
  // The song and list are unchanged and --force-transcribe is absent, so a cached transcript
  // without words would be reused here and mute nothing. One muted word proves that the provider
  // was asked again.
  auto r = Run({"clean", song, "--json", "--badwords-file", bad});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Events(r.out).back()["words_muted"], 1);
}

}  // namespace
}  // namespace quelvox::testing
