#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "progress/live.h"
#include "words/word.h"

namespace quelvox {

// Time spent in the four stages of one file.
struct StageTimings {
  std::chrono::nanoseconds preprocess{0};
  std::chrono::nanoseconds transcribe{0};
  std::chrono::nanoseconds detect{0};
  std::chrono::nanoseconds process{0};
};

// Every field of one `error` event. Empty strings are left out of the event, except "event",
// "file", "stage" and "error", which are always written.
struct ErrorRecord {
  std::string reason;  // "timeout" for an instrumental preparation that did not finish in time
  std::string file;
  std::string stage;
  std::string error;
  int code = 0;
  std::string backend_error;
  std::string backend_code;
  int index = 0;
};

// The optional extras of Reporter::Error.
struct ErrorExtras {
  std::string backend_error;
  std::string backend_code;
  std::string display;  // shown in the text line instead of the message when not empty
};

// Reports what happens to each file of a run: JSON lines (one object per line, written by
// EncodeJSON) in JSON mode, short text lines otherwise. Safe for concurrent use: each line is
// written whole while the reporter's own lock is held. The reporter never calls back into its
// callers while holding that lock, so a caller may hold its own lock around a call (the batch
// runner writes a file's final event under its batch lock: batch lock first, then this one).
// No operation fails; a failed write is ignored.
//
// Text lines show controls escaped (base/terminal_text.h), so that a file name or a server's
// message cannot drive the terminal: file names with EscapeControls, everything else with
// EscapeControlsInLines. JSON events escape them on their own.
class Reporter {
 public:
  // Events go to standard output in JSON mode and to standard error in text mode; warnings go
  // to standard error. In JSON mode the `meta` event is written at once.
  Reporter(bool json_mode, int total, std::string version, std::string commit);
  // The same with explicit streams: `out` receives the events or text lines, `warn` the
  // warnings and diagnostics. Both must outlive the reporter (they may be the same stream).
  Reporter(bool json_mode, int total, std::string version, std::string commit, std::ostream& out,
           std::ostream& warn);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  ~Reporter();

  // Text mode only: shows `live` on the text stream from now on, erased before each line the
  // reporter writes and drawn again after it; the display is erased when the reporter goes away.
  // While it is shown, the process's diagnostics channel (base/logger.h) writes through the
  // reporter, so no other text lands inside the display; the previous sink comes back with the
  // reporter's end. Ignored in JSON mode.
  void ShowLive(std::unique_ptr<LiveDisplay> live);
  // Whether a live display is shown (so that percentages are worth measuring).
  bool ShowsLive();

  bool json_mode() const { return json_mode_; }
  int total() const { return total_; }

  // `start`: "[index/total] file" in text mode.
  void Start(std::string_view file, int index);

  // `progress`: an event in JSON mode, the file's stage on the live display in text mode. With at
  // least two counts the first is written as "current" and
  // the second as "total"; with fewer, neither key is written. The file's percent events start
  // again from 0.
  void Progress(std::string_view file, std::string_view stage, int index,
                const std::vector<int>& counts = {});

  // How far the file's current stage has come (0..1), for the live display only: no event, no
  // line. A no-op without a live display.
  void Fraction(int index, double fraction);

  // How far `stage` of the file has come (0..1): the live display's percentage in text mode, a
  // `progress` event with "percent" (a whole number, 0 to 100) in JSON mode. Events of one file
  // and stage only rise, and come at most once in kPercentInterval, except the one that reaches
  // 100. A fraction that is not a number is ignored.
  void Percent(std::string_view file, std::string_view stage, int index, double fraction);

  // The least time between two percent events of one file.
  static constexpr std::chrono::milliseconds kPercentInterval{250};

  // Replaces the clock that spaces percent events (the steady clock by default); for tests.
  void SetClock(std::function<std::chrono::steady_clock::time_point()> now);

  // `instrumental_spliced` (JSON mode only); nothing for an empty list.
  void InstrumentalSpliced(std::string_view file, int index, const std::vector<int>& pieces);

  // `review_page` (JSON mode only): the review page of the file was written to `page`.
  void ReviewPage(std::string_view file, std::string_view page);

  // `instrumental_fallback` (JSON mode) plus the warning line on standard error in both modes;
  // nothing at all when `count` is 0. An empty `reason` means "piece_unavailable".
  void InstrumentalFallback(std::string_view file, int index, int count, std::string_view reason = {});

  // `done`. "flagged_words", "ai_status" and "ai_error" are left out when empty; the four
  // "*_ms" keys are written only with `timings`, each in whole milliseconds and only when not 0.
  // In text mode the line ends with the AI error when `ai_status` is "fallback".
  void DoneWithAI(std::string_view file, std::string_view output, int words_muted, int index,
                  std::string_view ai_status, double duration_sec, const std::vector<Word>& flagged,
                  std::string_view ai_error, const std::optional<StageTimings>& timings = std::nullopt);

  // `error` for an ordinary failure: "error" holds `message`; the text line shows the display
  // message of `extras` when not empty, else `message`. No "reason" key is written.
  void Error(std::string_view file, std::string_view stage, std::string_view message, int code, int index,
             const ErrorExtras& extras = {});

  // The common step of Error, also used to report an error that carries a reason code. The text
  // line shows `display` when not empty, else `record.error`.
  void reportError(std::string_view display, const ErrorRecord& record);

  // `skipped` with reason "up_to_date": the file's output was left as it is. In text mode
  // "[index/total] file → output (up to date, skipped)".
  void Skipped(std::string_view file, std::string_view output, int index);

  // `batch_complete` (JSON mode only); "skipped" is written after "failed", and "cancelled" and
  // "not_started" after "total_words_muted", each only when not 0.
  void BatchComplete(int total, int succeeded, int failed, int total_words_muted, int skipped = 0,
                     int cancelled = 0, int not_started = 0);

  // The file was stopped by a cancellation (a signal, or the batch stopping) in `stage`: a
  // "cancelled" event in JSON mode ({"event":"cancelled","file","index","stage"}), a line
  // "[i/n] <file> → cancelled (<stage>)" in text mode. Never an error.
  void Cancelled(std::string_view file, std::string_view stage, int index);

  // The last line of a batch in text mode ("3 done, 1 failed, 2 skipped (up to date), 7 words
  // covered in 1m4s"); nothing in JSON mode. Under a minute the time has tenths of a second.
  // Cancelled and never started files are named after the skipped ones when there are any.
  void BatchSummary(int succeeded, int failed, int skipped, int words_covered,
                    std::chrono::nanoseconds elapsed, int cancelled = 0, int not_started = 0);

  // Writes `text` to the warning stream (standard error) under the reporter's lock, so it never
  // lands inside another line, with its controls escaped but line feeds. For diagnostics that
  // belong beside the progress lines; names inside `text` are the caller's to escape whole.
  void WriteDiagnostic(std::string_view text);

 private:
  void writeLocked(std::ostream& stream, std::string_view text);
  void writeTextLocked(std::ostream& stream, std::string_view text);
  // Under the lock: ends file `index` on the live display (`failed` says how) and writes its
  // last text line.
  void endFileLine(int index, std::string_view line, bool failed);
  void redrawLocked();
  void emitJSON(const Json& event);
  bool percentDueLocked(int index, std::string_view stage, int percent);
  std::string counter(int index) const;

  const bool json_mode_;
  const int total_;
  const std::string version_;
  const std::string commit_;
  std::mutex mu_;
  std::ostream& w_;
  std::ostream& warn_;
  std::unique_ptr<LiveDisplay> live_;
  // The last percent event of each file in flight, by index.
  struct LastPercent {
    std::string stage;
    int percent = -1;
    std::chrono::steady_clock::time_point at;
  };
  std::map<int, LastPercent> percents_;
  std::function<std::chrono::steady_clock::time_point()> now_ = [] {
    return std::chrono::steady_clock::now();
  };
  bool took_log_sink_ = false;
  LogSink previous_sink_;
};

// A reporter on the standard streams; in JSON mode the `meta` event is written at once. In text
// mode on a terminal (LiveDisplayWanted on standard error) it shows the live display.
std::unique_ptr<Reporter> NewReporterWithMeta(bool json_mode, int total, std::string version,
                                              std::string commit);

}  // namespace quelvox
