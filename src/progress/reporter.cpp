/*
 * Turns what happens to each file of a run into output: one JSON object per line in JSON mode,
 * short text lines and an optional live display in text mode. The reporting methods branch on
 * json_mode_, build their line or event, take mu_ and hand the result to emitJSON or
 * writeTextLocked, which both end in writeLocked, where the display is lifted off the screen and
 * put back around the line. mu_ guards the streams, live_, percents_ and now_. It is not
 * recursive, so emitJSON and the helpers ending in Locked expect it held already and must not call
 * a method that takes it.
 */
#include "progress/reporter.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <ostream>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/terminal_text.h"

namespace quelvox {
namespace {

constexpr std::string_view kArrow = "\u2192";
constexpr std::string_view kDefaultFallbackReason = "piece_unavailable";

// Gives the wording for the text warning only; the JSON event keeps the raw code. One code has a
// sentence of its own, the others just have their underscores turned into spaces:
// "piece_unavailable" becomes "piece unavailable".
std::string fallbackReasonDisplay(std::string_view code) {
  if (code == "requires_quelvox_provider") return "Instrumental requires the Quelvox provider";
  std::string text(code);
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  return text;
}

// Integer division drops the rest: 1,999,999 ns gives 1, and 999,999 ns gives 0.
int64_t wholeMilliseconds(std::chrono::nanoseconds d) { return d.count() / 1000000; }

// The test is made after rounding down, so a stage that took less than a millisecond leaves its
// key out just like one that never ran.
void addMilliseconds(Json& event, const char* key, std::chrono::nanoseconds d) {
  if (int64_t ms = wholeMilliseconds(d); ms != 0) event[key] = ms;
}

}  // namespace

// In text mode both streams are std::cerr, so lines and warnings share one buffer and keep their
// order. In JSON mode the events have standard output to themselves.
Reporter::Reporter(bool json_mode, int total, std::string version, std::string commit)
    : Reporter(json_mode, total, std::move(version), std::move(commit), json_mode ? std::cout : std::cerr,
               std::cerr) {}

Reporter::Reporter(bool json_mode, int total, std::string version, std::string commit, std::ostream& out,
                   std::ostream& warn)
    : json_mode_(json_mode),
      total_(total),
      version_(std::move(version)),
      commit_(std::move(commit)),
      w_(out),
      warn_(warn) {
  if (!json_mode_) return;
  Json event;
  event["event"] = "meta";
  event["version"] = version_;
  event["commit"] = commit_;
  std::lock_guard lock(mu_);
  emitJSON(event);
}

Reporter::~Reporter() {
  // The sink captures `this`, so the old one is put back before any member is destroyed. This
  // happens before mu_ is taken, because the sink takes that lock itself through WriteDiagnostic.
  if (took_log_sink_) SetLogSink(std::move(previous_sink_));
  std::lock_guard lock(mu_);
  if (live_) {
    std::string erase = live_->Erase();
    w_.write(erase.data(), static_cast<std::streamsize>(erase.size()));
    w_.flush();
  }
}

void Reporter::ShowLive(std::unique_ptr<LiveDisplay> live) {
  if (json_mode_) return;
  {
    // The lock covers only the swap of live_ and is released before SetLogSink, since the new sink
    // locks mu_ for each text it gets.
    std::lock_guard lock(mu_);
    live_ = std::move(live);
  }
  // A second call replaces the display but leaves the sink alone. Saving the sink again would
  // store the reporter's own lambda in previous_sink_, and the destructor would then install a
  // sink that points at a dead object.
  if (!took_log_sink_) {
    previous_sink_ = SetLogSink([this](std::string_view text) { WriteDiagnostic(text); });
    took_log_sink_ = true;
  }
}

bool Reporter::ShowsLive() {
  std::lock_guard lock(mu_);
  return live_ != nullptr;
}

// The one way out for whole lines. The display is drawn on w_, so its erase sequence goes there
// even when the line itself is meant for warn_.
void Reporter::writeLocked(std::ostream& stream, std::string_view text) {
  // The live display sits below the stable lines: erase it, write the line, draw it again.
  std::string erase = live_ ? live_->Erase() : std::string();
  if (!erase.empty()) w_.write(erase.data(), static_cast<std::streamsize>(erase.size()));
  // With two separate streams the erase sequence could still sit in the buffer of w_ while the
  // line reaches the terminal, and would then wipe the wrong rows.
  if (&stream != &w_) w_.flush();
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
  // A failed write is dropped; later lines still get their chance.
  stream.clear();
  if (live_) redrawLocked();
}

// The line feeds in `text` survive this pass, which is why callers put file names through
// EscapeControls first: a line feed inside a name would otherwise split the line.
void Reporter::writeTextLocked(std::ostream& stream, std::string_view text) {
  writeLocked(stream, EscapeControlsInLines(text));
}

// Needs mu_ held and live_ set. The erase sequence and the new drawing leave in a single write, so
// the screen is not flushed empty between them.
void Reporter::redrawLocked() {
  std::string text = live_->Erase();  // before Draw, which records what it drew
  text += live_->Draw();
  w_.write(text.data(), static_cast<std::streamsize>(text.size()));
  w_.flush();
  w_.clear();
}

void Reporter::emitJSON(const Json& event) { writeLocked(w_, EncodeJSON(event) + "\n"); }

std::string Reporter::counter(int index) const { return fmt::format("[{}/{}]", index, total_); }

void Reporter::Start(std::string_view file, int index) {
  std::lock_guard lock(mu_);
  if (!json_mode_) {
    // Begin comes before the line is written, because writeLocked redraws the display afterwards
    // and that drawing should already show this file.
    if (live_) live_->Begin(index, file);
    writeTextLocked(w_, fmt::format("{} {}\n", counter(index), EscapeControls(file)));
    return;
  }
  Json event;
  event["event"] = "start";
  event["file"] = file;
  event["index"] = index;
  event["total"] = total_;
  emitJSON(event);
}

void Reporter::Progress(std::string_view file, std::string_view stage, int index,
                        const std::vector<int>& counts) {
  // In text mode a change of stage writes no line of its own; it shows only on the live display,
  // if there is one.
  if (!json_mode_) {
    std::lock_guard lock(mu_);
    if (live_) {
      live_->Stage(index, stage);
      redrawLocked();
    }
    return;
  }
  Json event;
  if (counts.size() >= 2) {
    event["current"] = counts[0];
    event["total"] = counts[1];
  }
  event["event"] = "progress";
  event["file"] = file;
  event["stage"] = stage;
  event["index"] = index;
  std::lock_guard lock(mu_);
  percents_.erase(index);  // a stage entered again counts from 0 again
  emitJSON(event);
}

void Reporter::Fraction(int index, double fraction) {
  std::lock_guard lock(mu_);
  // The display's own Fraction decides by its result whether a redraw is needed, so frequent calls
  // need not each write to the terminal.
  if (live_ && live_->Fraction(index, fraction)) redrawLocked();
}

void Reporter::Percent(std::string_view file, std::string_view stage, int index, double fraction) {
  // std::clamp hands a NaN straight through, and converting that to int below would be undefined
  // behaviour.
  if (std::isnan(fraction)) return;
  if (!json_mode_) {
    // Called before mu_ is taken here, since Fraction locks it itself.
    Fraction(index, fraction);
    return;
  }
  // The cast cuts off the decimals, so 0.999 gives 99 and the event for 100 waits until the stage
  // is really complete. Values outside 0..1 are pulled in first: 1.2 gives 100.
  int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100);
  std::lock_guard lock(mu_);
  if (!percentDueLocked(index, stage, percent)) return;
  Json event;
  event["event"] = "progress";
  event["file"] = file;
  event["stage"] = stage;
  event["index"] = index;
  event["percent"] = percent;
  emitJSON(event);
}

// Decides whether a percent event may be written and, if so, records it as the last one; a refused
// value changes neither percent nor time. With 40 written at 0 ms, 41 at 100 ms is refused and 43
// at 260 ms passes, because the wait still counts from the 40. A repeated 100 is stopped by the
// test for a rise.
bool Reporter::percentDueLocked(int index, std::string_view stage, int percent) {
  // The first call for an index creates an entry with an empty stage and percent -1.
  LastPercent& last = percents_[index];
  auto now = now_();
  // Starting from -1 rather than 0 lets a new stage report 0 percent, which the next test would
  // refuse otherwise.
  if (last.stage != stage) last = LastPercent{std::string(stage), -1, {}};
  if (percent <= last.percent) return false;
  // The first event of a stage and the one at 100 are never held back.
  if (last.percent >= 0 && percent < 100 && now - last.at < kPercentInterval) return false;
  last.percent = percent;
  last.at = now;
  return true;
}

// The clock is called from percentDueLocked with mu_ held, so `now` must not call back into the
// reporter, and it must not be empty.
void Reporter::SetClock(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void Reporter::InstrumentalSpliced(std::string_view file, int index, const std::vector<int>& pieces) {
  if (!json_mode_ || pieces.empty()) return;
  Json event;
  event["event"] = "instrumental_spliced";
  event["pieces"] = pieces;
  event["file"] = file;
  event["index"] = index;
  std::lock_guard lock(mu_);
  emitJSON(event);
}

void Reporter::ReviewPage(std::string_view file, std::string_view page) {
  if (!json_mode_) return;
  Json event;
  event["event"] = "review_page";
  event["file"] = file;
  event["page"] = page;
  std::lock_guard lock(mu_);
  emitJSON(event);
}

void Reporter::InstrumentalFallback(std::string_view file, int index, int count, std::string_view reason) {
  if (count == 0) return;
  std::string_view code = reason.empty() ? kDefaultFallbackReason : reason;
  std::string warning = fmt::format("warning: {}: Instrumental used mute for {} word(s): {}\n",
                                    EscapeControls(file), count, fallbackReasonDisplay(code));
  // One lock spans the event and the warning, so no line from another thread can come between the
  // two.
  std::lock_guard lock(mu_);
  if (json_mode_) {
    Json event;
    event["event"] = "instrumental_fallback";
    event["file"] = file;
    event["index"] = index;
    event["count"] = count;
    event["reason"] = code;
    emitJSON(event);
  }
  // Written in both modes. In JSON mode it follows the event, and with the standard streams it
  // goes to standard error, so standard output carries JSON alone.
  writeTextLocked(warn_, warning);
}

void Reporter::DoneWithAI(std::string_view file, std::string_view output, int words_muted, int index,
                          std::string_view ai_status, double duration_sec, const std::vector<Word>& flagged,
                          std::string_view ai_error, const std::optional<StageTimings>& timings) {
  if (!json_mode_) {
    // An AI error with any other status does not show in the text line; in JSON mode it is written
    // whatever the status. A plain line reads "[2/5] a.mp3 → b.mp3 (3 words muted, 12.3s)".
    std::string tail = ai_status == "fallback" ? fmt::format("; AI fallback: {}", ai_error) : "";
    std::string line =
        fmt::format("{} {} {} {} ({} words muted, {:.1f}s{})\n", counter(index), EscapeControls(file), kArrow,
                    EscapeControls(output), words_muted, duration_sec, tail);
    endFileLine(index, line, false);
    return;
  }
  Json event;
  event["event"] = "done";
  event["file"] = file;
  event["output"] = output;
  event["words_muted"] = words_muted;
  if (!flagged.empty()) event["flagged_words"] = WordsToJson(flagged);
  if (!ai_status.empty()) event["ai_status"] = ai_status;
  if (!ai_error.empty()) event["ai_error"] = ai_error;
  event["duration_sec"] = duration_sec;
  if (timings) {
    addMilliseconds(event, "preprocess_ms", timings->preprocess);
    addMilliseconds(event, "transcribe_ms", timings->transcribe);
    addMilliseconds(event, "detect_ms", timings->detect);
    addMilliseconds(event, "process_ms", timings->process);
  }
  event["index"] = index;
  std::lock_guard lock(mu_);
  emitJSON(event);
}

void Reporter::Error(std::string_view file, std::string_view stage, std::string_view message, int code,
                     int index, const ErrorExtras& extras) {
  ErrorRecord record;
  record.file = file;
  record.stage = stage;
  record.error = message;
  record.code = code;
  record.backend_error = extras.backend_error;
  record.backend_code = extras.backend_code;
  record.index = index;
  // The display text travels beside the record, not in it, because it belongs to the text line and
  // never enters the event.
  reportError(extras.display, record);
}

// The stage and the code appear only in the JSON event. The text line adds whichever backend
// details are present: with only a backend code of 429 it ends in "(backend code: 429)".
void Reporter::reportError(std::string_view display, const ErrorRecord& record) {
  if (!json_mode_) {
    std::string_view shown = display.empty() ? std::string_view(record.error) : display;
    std::string line =
        fmt::format("{} {} {} ERROR: {}", counter(record.index), EscapeControls(record.file), kArrow, shown);
    if (!record.backend_error.empty() && !record.backend_code.empty()) {
      line +=
          fmt::format(" (backend error: {}; backend code: {})", record.backend_error, record.backend_code);
    } else if (!record.backend_error.empty()) {
      line += fmt::format(" (backend error: {})", record.backend_error);
    } else if (!record.backend_code.empty()) {
      line += fmt::format(" (backend code: {})", record.backend_code);
    }
    line += '\n';
    endFileLine(record.index, line, true);
    return;
  }
  Json event;
  if (!record.reason.empty()) event["reason"] = record.reason;
  event["event"] = "error";
  event["file"] = record.file;
  event["stage"] = record.stage;
  event["error"] = record.error;
  event["code"] = record.code;
  if (!record.backend_error.empty()) event["backend_error"] = record.backend_error;
  if (!record.backend_code.empty()) event["backend_code"] = record.backend_code;
  event["index"] = record.index;
  std::lock_guard lock(mu_);
  emitJSON(event);
}

void Reporter::Skipped(std::string_view file, std::string_view output, int index) {
  if (!json_mode_) {
    endFileLine(index,
                fmt::format("{} {} {} {} (up to date, skipped)\n", counter(index), EscapeControls(file),
                            kArrow, EscapeControls(output)),
                false);
    return;
  }
  Json event;
  event["event"] = "skipped";
  event["file"] = file;
  event["reason"] = "up_to_date";
  event["output"] = output;
  event["index"] = index;
  std::lock_guard lock(mu_);
  emitJSON(event);
}

void Reporter::Cancelled(std::string_view file, std::string_view stage, int index) {
  if (!json_mode_) {
    std::string line =
        fmt::format("{} {} {} cancelled ({})\n", counter(index), EscapeControls(file), kArrow, stage);
    // For the live display a cancelled file ends like a failed one, though the event and the line
    // keep it apart from errors.
    endFileLine(index, line, true);
    return;
  }
  Json event;
  event["event"] = "cancelled";
  event["file"] = file;
  event["index"] = index;
  event["stage"] = stage;
  std::lock_guard lock(mu_);
  emitJSON(event);
}

void Reporter::BatchComplete(int total, int succeeded, int failed, int total_words_muted, int skipped,
                             int cancelled, int not_started) {
  if (!json_mode_) return;
  Json event;
  event["event"] = "batch_complete";
  event["total"] = total;
  event["succeeded"] = succeeded;
  event["failed"] = failed;
  // Written only when it happened, so a batch without skips keeps its event as it was.
  if (skipped != 0) event["skipped"] = skipped;
  event["total_words_muted"] = total_words_muted;
  if (cancelled != 0) event["cancelled"] = cancelled;
  if (not_started != 0) event["not_started"] = not_started;
  std::lock_guard lock(mu_);
  emitJSON(event);
}

void Reporter::BatchSummary(int succeeded, int failed, int skipped, int words_covered,
                            std::chrono::nanoseconds elapsed, int cancelled, int not_started) {
  if (json_mode_) return;
  // Whole seconds are enough for a long batch; a short one shows its tenths.
  std::string took = elapsed < std::chrono::minutes(1)
                         ? fmt::format("{:.1f}s", std::chrono::duration<double>(elapsed).count())
                         : FormatDuration(std::chrono::floor<std::chrono::seconds>(elapsed));
  std::string stopped;
  // One of the two being set is enough to name both, so a single cancelled file gives ", 1
  // cancelled, 0 not started".
  if (cancelled != 0 || not_started != 0)
    stopped = fmt::format(", {} cancelled, {} not started", cancelled, not_started);
  std::string line = fmt::format("{} done, {} failed, {} skipped (up to date){}, {} words covered in {}\n",
                                 succeeded, failed, skipped, stopped, words_covered, took);
  std::lock_guard lock(mu_);
  writeTextLocked(w_, line);
}

// The file is ended on the display before its line is written, so the redraw that follows the line
// no longer shows it as running. Both steps share one lock, which keeps other threads from drawing
// the state in between.
void Reporter::endFileLine(int index, std::string_view line, bool failed) {
  std::lock_guard lock(mu_);
  if (live_) live_->End(index, failed);
  writeTextLocked(w_, line);
}

void Reporter::WriteDiagnostic(std::string_view text) {
  std::lock_guard lock(mu_);
  writeTextLocked(warn_, text);
}

std::unique_ptr<Reporter> NewReporterWithMeta(bool json_mode, int total, std::string version,
                                              std::string commit) {
  auto reporter = std::make_unique<Reporter>(json_mode, total, std::move(version), std::move(commit));
  // Standard error is the descriptor to ask about, because that is where the text lines and the
  // display go in text mode.
  if (LiveDisplayWanted(json_mode, STDERR_FILENO)) {
    reporter->ShowLive(std::make_unique<LiveDisplay>(
        total, [] { return TerminalWidth(STDERR_FILENO); }, [] { return std::chrono::steady_clock::now(); }));
  }
  return reporter;
}

}  // namespace quelvox
