/*
 * Drives a Reporter with in-memory streams and compares the exact text it writes, once as JSON
 * events and once as plain result lines. Each test makes a fresh reporter, calls it as a batch
 * would, then reads back two streams: one for events or result lines, one for warnings. The JSON
 * expectations are whole raw lines, so a renamed, moved or extra key fails a test just as a wrong
 * value does. Time is handed in through a replaceable clock or as durations, so no test waits for
 * it. One test shares a single reporter between threads and checks that its lines stay whole.
 */
#include "progress/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <streambuf>
#include <thread>

#include "base/json.h"

namespace quelvox {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A final line feed adds no empty element, since getline finds nothing after it, so the counts
// below are counts of written lines. A last line without its line feed would still be returned.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The streams stand before the reporter because members are built in declaration order and the
// reporter's initialiser takes both. The batch size of 3 is the "total" or the "/3" seen in the
// expected lines.
struct Capture {
  std::ostringstream out;
  std::ostringstream warn;
  Reporter json{true, 3, "1.2.0", "abc123", out, warn};
};

struct TextCapture {
  std::ostringstream out;
  std::ostringstream warn;
  Reporter text{false, 3, "1.2.0", "abc123", out, warn};
};

TEST(ReporterJSON, WritesEveryEventWithItsKeysInOrder) {
  Capture c;
  Reporter& r = c.json;
  r.Start("a&b.mp3", 1);
  // A count of 0 out of 4 is still written: "current":0 shows work that has not advanced yet. The
  // next call gives 7 with no total, and then neither key appears.
  r.Progress("a&b.mp3", "preparing_instrumental", 1, {0, 4});
  r.Progress("a&b.mp3", "transcribing", 1, {7});
  r.InstrumentalSpliced("a&b.mp3", 1, {2, 5});
  r.ReviewPage("a&b.mp3", "/m/a&b.html");
  r.InstrumentalFallback("a&b.mp3", 1, 2, "word-limit");
  // Timings are cut to whole milliseconds, not rounded: 1999999 ns is written as "process_ms":1.
  // The 400 us value is less than one millisecond and gets no key at all.
  r.DoneWithAI("a&b.mp3", "out/a&b.mp3", 1, 1, "completed", 12.3,
               {{.word = "<damn>", .start = 1.5, .end = 2}}, "", StageTimings{1500ms, 2s, 400us, 1999999ns});
  r.Error("c.mp3", "transient_error", "status 500", 1, 2, {.backend_error = "boom", .backend_code = "E1"});
  r.BatchComplete(3, 1, 1, 1);
  // The meta line comes first although no call here asks for it. ElementsAre also fixes the number
  // of lines, so an event written twice fails too.
  EXPECT_THAT(
      Lines(c.out.str()),
      ElementsAre(
          R"({"event":"meta","version":"1.2.0","commit":"abc123"})",
          R"({"event":"start","file":"a\u0026b.mp3","index":1,"total":3})",
          R"({"current":0,"total":4,"event":"progress","file":"a\u0026b.mp3","stage":"preparing_instrumental","index":1})",
          R"({"event":"progress","file":"a\u0026b.mp3","stage":"transcribing","index":1})",
          R"({"event":"instrumental_spliced","pieces":[2,5],"file":"a\u0026b.mp3","index":1})",
          R"({"event":"review_page","file":"a\u0026b.mp3","page":"/m/a\u0026b.html"})",
          R"({"event":"instrumental_fallback","file":"a\u0026b.mp3","index":1,"count":2,"reason":"word-limit"})",
          R"({"event":"done","file":"a\u0026b.mp3","output":"out/a\u0026b.mp3","words_muted":1,)"
          R"("flagged_words":[{"word":"\u003cdamn\u003e","start":1.5,"end":2,"confidence":0}],)"
          R"("ai_status":"completed","duration_sec":12.3,"preprocess_ms":1500,"transcribe_ms":2000,)"
          R"("process_ms":1,"index":1})",
          R"({"event":"error","file":"c.mp3","stage":"transient_error","error":"status 500","code":1,)"
          R"("backend_error":"boom","backend_code":"E1","index":2})",
          R"({"event":"batch_complete","total":3,"succeeded":1,"failed":1,"total_words_muted":1})"));
}

// Optional texts and timings vanish when empty, but numbers that carry a result stay:
// "words_muted":0 and "duration_sec":0 are both expected below.
TEST(ReporterJSON, LeavesOutEmptyKeys) {
  Capture c;
  c.json.DoneWithAI("a.mp3", "(dry-run)", 0, 1, "", 0, {}, "");
  c.json.DoneWithAI("a.mp3", "a.clean.mp3", 0, 1, "fallback", 4.25, {}, "model timed out", StageTimings{});
  // The display text must not reach a JSON reader, who gets the plain error message instead.
  c.json.Error("a.mp3", "unknown", "context canceled", 1, 1, {.display = "shown only in text"});
  // The same error event built from named fields. Its reason is expected at the front of the line,
  // before "event".
  c.json.reportError("Instrumental is still processing.", {.reason = "timeout",
                                                           .file = "b.mp3",
                                                           .stage = "preparing_instrumental",
                                                           .error = "Instrumental is still processing.",
                                                           .code = 1,
                                                           .index = 2});
  std::vector<std::string> lines = Lines(c.out.str());
  lines.erase(lines.begin());  // meta
  // The first literal needs the delimiter j because "(dry-run)" is followed by a quote, and that
  // pair would end a plain raw string early.
  EXPECT_THAT(
      lines,
      ElementsAre(
          R"j({"event":"done","file":"a.mp3","output":"(dry-run)","words_muted":0,"duration_sec":0,"index":1})j",
          R"({"event":"done","file":"a.mp3","output":"a.clean.mp3","words_muted":0,"ai_status":"fallback",)"
          R"("ai_error":"model timed out","duration_sec":4.25,"index":1})",
          R"({"event":"error","file":"a.mp3","stage":"unknown","error":"context canceled","code":1,"index":1})",
          R"({"reason":"timeout","event":"error","file":"b.mp3","stage":"preparing_instrumental",)"
          R"("error":"Instrumental is still processing.","code":1,"index":2})"));
  EXPECT_THAT(c.warn.str(), IsEmpty());
}

// Percent events rise, come at most once an interval per file and stage (but for 100), and start
// again when the file's stage changes.
TEST(ReporterJSON, PercentEventsRiseAndAreSpaced) {
  Capture c;
  Reporter& r = c.json;
  std::chrono::steady_clock::time_point now{};
  // The lambda holds now by reference, so changing the variable moves the reporter's time at once.
  r.SetClock([&] { return now; });
  struct Step {
    // Together with the stage this separates the spacing: the file name is the same in all calls,
    // yet index 2 may write at 10 ms, when index 1 may not.
    int index;
    const char* stage;
    double fraction;
    std::chrono::milliseconds after;  // advanced before the call
  };
  const Step steps[] = {
      {1, "uploading", 0.0, 0ms},
      {1, "uploading", 0.101, 10ms},  // too soon
      {2, "processing", 0.5, 0ms},    // another file has its own spacing
      {1, "uploading", 0.2, 250ms},
      {1, "uploading", 0.1, 300ms},  // never falls
      {1, "uploading", 1.5, 1ms},    // 100 is never held back; over 1 is 100
      {1, "uploading", 1.0, 300ms},  // nor repeated
      {1, "processing", 0.05, 1ms},  // a new stage starts at once
      {1, "processing", std::nan(""), 300ms},
  };
  for (const Step& s : steps) {
    // Time moves before the call and adds up over the steps, whichever file they belong to. The
    // 0.2 step therefore runs at 10 + 250 = 260 ms, that long after the 0 percent event of its
    // file.
    now += s.after;
    r.Percent("a.mp3", s.stage, s.index, s.fraction);
  }
  // Entering a stage is written at once and without a percentage. It also forgets the 5 percent
  // reached before, which is why the 1 percent that follows is not dropped as a fall.
  r.Progress("a.mp3", "processing", 1);
  now += 1ms;
  r.Percent("a.mp3", "processing", 1, 0.01);  // the stage entered again counts from 0
  // Five of the nine steps write a line: 0, 50, 20, 100 and 5 percent. The stage entry and the
  // last 1 percent make seven. The NaN step leaves no trace.
  std::vector<std::string> lines = Lines(c.out.str());
  lines.erase(lines.begin());  // meta
  EXPECT_THAT(
      lines,
      ElementsAre(R"({"event":"progress","file":"a.mp3","stage":"uploading","index":1,"percent":0})",
                  R"({"event":"progress","file":"a.mp3","stage":"processing","index":2,"percent":50})",
                  R"({"event":"progress","file":"a.mp3","stage":"uploading","index":1,"percent":20})",
                  R"({"event":"progress","file":"a.mp3","stage":"uploading","index":1,"percent":100})",
                  R"({"event":"progress","file":"a.mp3","stage":"processing","index":1,"percent":5})",
                  R"({"event":"progress","file":"a.mp3","stage":"processing","index":1})",
                  R"({"event":"progress","file":"a.mp3","stage":"processing","index":1,"percent":1})"));

  TextCapture t;  // text mode without a live display: no line
  t.text.Percent("a.mp3", "processing", 1, 0.5);
  EXPECT_THAT(t.out.str(), IsEmpty());
}

TEST(ReporterInstrumentalFallback, DefaultsReasonAndWarnsInBothModes) {
  Capture c;
  c.json.InstrumentalFallback("a.mp3", 1, 0, "render_failed");  // nothing for no fallen-back word
  // With no reason given, the event says piece_unavailable and the warning says the same with a
  // space for the underscore.
  c.json.InstrumentalFallback("a.mp3", 1, 3);
  // This reason is worded as a sentence of its own in the warning, while the event keeps the raw
  // code for programs to match.
  c.json.InstrumentalFallback("b.mp3", 2, 1, "requires_quelvox_provider");
  // The wildcard stands for the meta line, which other tests compare in full.
  EXPECT_THAT(
      Lines(c.out.str()),
      ElementsAre(
          ::testing::_,
          R"({"event":"instrumental_fallback","file":"a.mp3","index":1,"count":3,"reason":"piece_unavailable"})",
          R"({"event":"instrumental_fallback","file":"b.mp3","index":2,"count":1,"reason":"requires_quelvox_provider"})"));
  EXPECT_EQ(
      c.warn.str(),
      "warning: a.mp3: Instrumental used mute for 3 word(s): piece unavailable\n"
      "warning: b.mp3: Instrumental used mute for 1 word(s): Instrumental requires the Quelvox provider\n");

  TextCapture t;
  // In text mode the warning is the only output, and it goes to the warning stream so that the
  // result lines stay free of it.
  t.text.InstrumentalFallback("a.mp3", 1, 2, "render_failed");
  EXPECT_THAT(t.out.str(), IsEmpty());
  EXPECT_EQ(t.warn.str(), "warning: a.mp3: Instrumental used mute for 2 word(s): render failed\n");
}

// Stage changes, splices, review pages and the batch total write nothing here; only the start,
// done and error calls leave a line.
TEST(ReporterText, WritesResultLinesOnly) {
  TextCapture t;
  Reporter& r = t.text;
  r.Start("a.mp3", 1);
  r.Progress("a.mp3", "cached_transcript", 1);
  r.Progress("a.mp3", "preparing_instrumental", 1, {1, 2});
  r.InstrumentalSpliced("a.mp3", 1, {1});
  r.ReviewPage("a.mp3", "/m/a.html");
  // A duration of 3.25 is exact in binary, so one decimal place is a tie, and the expected 3.2 is
  // the even neighbour. A change of formatting that rounds ties up would show 3.3.
  r.DoneWithAI("a.mp3", "a.clean.mp3", 2, 1, "completed", 3.25, {{.word = "x"}}, "", StageTimings{1s});
  r.DoneWithAI("a.mp3", "a.clean.mp3", 0, 1, "fallback", 0, {}, "status 503");
  // The display text takes the place of the error message, and the backend details follow in
  // brackets. The next three calls check one detail alone, the other alone, and no brackets when
  // there are none.
  r.Error(
      "b.mp3", "song_too_long", "backend: SONG_TOO_LONG", 1, 2,
      {.backend_error = "song too long", .backend_code = "SONG_TOO_LONG", .display = "Song exceeds 10 min"});
  r.Error("b.mp3", "unknown", "err", 1, 2, {.backend_error = "only error"});
  r.Error("b.mp3", "unknown", "err", 1, 2, {.backend_code = "ONLY_CODE"});
  r.Error("b.mp3", "ffmpeg", "ffmpeg exited 1", 3, 2);
  r.BatchComplete(3, 1, 4, 2);
  EXPECT_EQ(t.out.str(),
            "[1/3] a.mp3\n"
            "[1/3] a.mp3 \u2192 a.clean.mp3 (2 words muted, 3.2s)\n"
            "[1/3] a.mp3 \u2192 a.clean.mp3 (0 words muted, 0.0s; AI fallback: status 503)\n"
            "[2/3] b.mp3 \u2192 ERROR: Song exceeds 10 min (backend error: song too long; backend code: "
            "SONG_TOO_LONG)\n"
            "[2/3] b.mp3 \u2192 ERROR: err (backend error: only error)\n"
            "[2/3] b.mp3 \u2192 ERROR: err (backend code: ONLY_CODE)\n"
            "[2/3] b.mp3 \u2192 ERROR: ffmpeg exited 1\n");
  EXPECT_THAT(t.warn.str(), IsEmpty());
}

// Names and messages come from outside: in text their controls are shown, never obeyed. A name
// is one line; a message keeps its own line feeds.
TEST(ReporterText, ShowsControlsEscaped) {
  TextCapture t;
  Reporter& r = t.text;
  // The line feed matters as much as the escape codes: printed as it is, the rest of the name
  // would look like a result line for another file.
  const std::string name = "\x1b]0;pwned\x07\x1b[1A\x1b[2Kevil\n[2/3] fine.mp3";
  r.Start(name, 1);
  r.DoneWithAI(name, "out/\x1b[31m.mp3", 1, 1, "fallback", 1, {}, "model\x1b[2J gone");
  // The two line feeds stay because the message is meant to span lines, but the carriage return at
  // its end is shown as \x0d.
  r.Error(name, "ffmpeg", "ffmpeg exited 1\nFFmpeg output:\n  \x1b[Hbad\r", 3, 1,
          {.backend_error = "\x07", .backend_code = "\x9b"});
  r.InstrumentalFallback(name, 1, 2);
  r.WriteDiagnostic("[effects] \x1b[2Kpath\n  second line\x7f\n");
  const std::string shown = "\\e]0;pwned\\x07\\e[1A\\e[2Kevil\\x0a[2/3] fine.mp3";
  EXPECT_EQ(t.out.str(),
            "[1/3] " + shown + "\n" + "[1/3] " + shown +
                " \u2192 out/\\e[31m.mp3 (1 words muted, 1.0s; AI fallback: model\\e[2J gone)\n" + "[1/3] " +
                shown +
                " \u2192 ERROR: ffmpeg exited 1\nFFmpeg output:\n  \\e[Hbad\\x0d (backend error: "
                "\\x07; backend code: \\x9b)\n");
  EXPECT_EQ(t.warn.str(), "warning: " + shown +
                              ": Instrumental used mute for 2 word(s): piece unavailable\n" +
                              "[effects] \\e[2Kpath\n  second line\\x7f\n");
}

// A stream that hands every character over separately and yields in between, so that writers
// that are not serialised line by line interleave almost surely.
class TricklingBuf : public std::streambuf {
 public:
  std::string text;

 protected:
  // The buffer never sets up a put area, so each character written to the stream arrives here by
  // itself. The string has no lock of its own and relies on the writers taking turns. Returning
  // the character tells the stream that the write succeeded.
  int_type overflow(int_type ch) override {
    if (ch != traits_type::eof()) {
      text += traits_type::to_char_type(ch);
      std::this_thread::yield();
    }
    return ch;
  }
};

TEST(ReporterConcurrency, LinesOfConcurrentWorkersNeverInterleave) {
  TricklingBuf buf;
  std::ostream out(&buf);
  std::ostringstream warn;
  constexpr int kWorkers = 4;
  constexpr int kFiles = 25;
  {
    // The inner block ends the reporter's life before the buffer is read, so anything it writes on
    // the way out is counted too.
    Reporter r(true, kWorkers * kFiles, "v", "c", out, warn);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      // The worker number is copied because the loop goes on changing it while the threads run.
      // The reporter is shared by reference, which is the point of the test.
      workers.emplace_back([&r, w] {
        for (int i = 0; i < kFiles; ++i) {
          // Gives each file its own number from 1 to 100: worker 3 with its last file has 3 * 25 +
          // 24 + 1 = 100.
          int index = w * kFiles + i + 1;
          std::string file = "worker" + std::to_string(w) + "/song" + std::to_string(i) + ".mp3";
          r.Start(file, index);
          r.Progress(file, "transcribing", index);
          r.InstrumentalFallback(file, index, 1);
          r.DoneWithAI(file, "out.mp3", 1, index, "", 1.5, {}, "");
        }
      });
    }
    // The threads must end before the block does, since they use the reporter and a joinable
    // thread may not be destroyed.
    for (auto& t : workers) t.join();
  }
  std::vector<std::string> lines = Lines(buf.text);
  // One meta line plus four events for each of 4 * 25 files makes 401. Two lines run together or
  // one torn apart would change the count or fail to parse below.
  ASSERT_EQ(lines.size(), 1u + 4u * kWorkers * kFiles);
  int done = 0;
  for (const auto& line : lines) {
    auto parsed = ParseJSON(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    if ((*parsed)["event"] == "done") ++done;
  }
  EXPECT_EQ(done, kWorkers * kFiles);
}

// Both captures begin before a reporter exists, so the meta line is caught whenever it is written.
// The text reporter is expected to write no such line.
TEST(NewReporterWithMeta, UsesStdoutForJSONAndStderrForText) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto json = NewReporterWithMeta(true, 1, "v1", "c1");
  json->Start("a.mp3", 1);
  auto text = NewReporterWithMeta(false, 1, "v1", "c1");
  text->Start("b.mp3", 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "{\"event\":\"meta\",\"version\":\"v1\",\"commit\":\"c1\"}\n"
            "{\"event\":\"start\",\"file\":\"a.mp3\",\"index\":1,\"total\":1}\n");
  EXPECT_EQ(err, "[1/1] b.mp3\n");
}

}  // namespace
}  // namespace quelvox

namespace quelvox {
namespace {

// Capture and Lines are still in reach here, because unnamed namespaces within one enclosing
// namespace of a source file are the same namespace.
TEST(ReporterSkipped, WritesTheEventAndCountsItInTheBatch) {
  Capture c;
  c.json.Skipped("a&b.mp3", "out/a&b (clean).mp3", 2);
  // The skipped count is the last argument but is written before the muted words. When it is left
  // at its default, as in the tests above, the key is missing.
  c.json.BatchComplete(3, 1, 0, 4, 2);
  c.json.BatchSummary(1, 0, 2, 4, 3s);  // a text line only
  EXPECT_THAT(Lines(c.out.str()),
              ElementsAre(R"({"event":"meta","version":"1.2.0","commit":"abc123"})",
                          R"({"event":"skipped","file":"a\u0026b.mp3","reason":"up_to_date",)"
                          R"("output":"out/a\u0026b (clean).mp3","index":2})",
                          R"({"event":"batch_complete","total":3,"succeeded":1,"failed":0,"skipped":2,)"
                          R"("total_words_muted":4})"));
}

TEST(ReporterSkipped, TextLineAndSummaryWithItsTime) {
  TextCapture t;
  t.text.Skipped("a\x1b.mp3", "out/a (clean).mp3", 2);
  EXPECT_EQ(t.out.str(), "[2/3] a\\e.mp3 \u2192 out/a (clean).mp3 (up to date, skipped)\n");
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::string took;
  };
  // From a minute on, the rest is cut to whole seconds: 252.7 s is 4 * 60 + 12.7 and reads 4m12s.
  // 3723 s is 3600 + 2 * 60 + 3, or 1h2m3s.
  for (const Case& c : std::vector<Case>{
           {0ns, "0.0s"}, {1234ms, "1.2s"}, {59940ms, "59.9s"}, {252700ms, "4m12s"}, {3723s, "1h2m3s"}}) {
    // A new capture for each case keeps the stream down to the single line compared.
    TextCapture s;
    s.text.BatchSummary(12, 1, 3, 27, c.elapsed);
    EXPECT_EQ(s.out.str(), "12 done, 1 failed, 3 skipped (up to date), 27 words covered in " + c.took + "\n");
  }
}

// A file stopped by a cancellation is not an error: its own event or line, and its count.
TEST(ReporterCancelled, EventLineAndCounts) {
  Capture c;
  c.json.Cancelled("a&b.mp3", "processing", 2);
  // The counts add up to the batch: 1 succeeded, 1 cancelled and 2 not started make 4. The 0 for
  // skipped leaves no key, while "failed":0 is written all the same.
  c.json.BatchComplete(4, 1, 0, 3, 0, 1, 2);
  EXPECT_THAT(Lines(c.out.str()),
              ElementsAre(R"({"event":"meta","version":"1.2.0","commit":"abc123"})",
                          R"({"event":"cancelled","file":"a\u0026b.mp3","index":2,"stage":"processing"})",
                          R"({"event":"batch_complete","total":4,"succeeded":1,"failed":0,)"
                          R"("total_words_muted":3,"cancelled":1,"not_started":2})"));
  TextCapture t;
  t.text.Cancelled("a\x1b.mp3", "transcribing", 2);
  EXPECT_EQ(t.out.str(), "[2/3] a\\e.mp3 \u2192 cancelled (transcribing)\n");
  TextCapture s;
  // The cancelled and not started parts appear only in this summary; the ones above do not pass
  // these counts and have no such words. The skipped part stays even at 0.
  s.text.BatchSummary(1, 0, 0, 3, 1234ms, 1, 2);
  EXPECT_EQ(
      s.out.str(),
      "1 done, 0 failed, 0 skipped (up to date), 1 cancelled, 2 not started, 3 words covered in 1.2s\n");
}

}  // namespace
}  // namespace quelvox
