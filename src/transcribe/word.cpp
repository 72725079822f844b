#include "transcribe/word.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "base/gofmt.h"
#include "base/logger.h"

namespace quelvox {

Json TranscriptionResultToJson(const TranscriptionResult& r) {
  Json j;
  j["provider"] = r.provider;
  j["text"] = r.text;
  j["words"] = WordsToJson(r.words);
  return j;
}

namespace {

bool hasNoEnd(const Word& w) { return !std::isfinite(w.end) || w.end == 0 || w.end == w.start; }

// Whether `w` ends before its start by more than a slip. The allowance absorbs the binary error of
// decimal times: 2.5 - 2.4 is a little over 0.1.
bool reversedTooFar(const Word& w) { return w.start - w.end > kSwappedTimesTolerance + 1e-9; }

// The earliest of the sorted `starts` after `start`, else infinity.
double nextStart(const std::vector<double>& starts, double start) {
  auto it = std::upper_bound(starts.begin(), starts.end(), start);
  return it == starts.end() ? std::numeric_limits<double>::infinity() : *it;
}

void estimateEnd(Word& w, const std::vector<double>& starts) {
  w.start = std::max(0.0, w.start);
  w.end = std::min(nextStart(starts, w.start), w.start + kGuessedWordSpan);
  // An audio event keeps its own reason for review.
  if (w.needs_review) return;
  w.needs_review = true;
  w.review_reason = "Word has no end time. Muting window is estimated.";
}

void warnDropped(const Word& w, std::string_view why) {
  Diagnostic(fmt::format("warning: word {} left out of the transcript: {}, so it cannot be placed or covered",
                         Quote(w.word), why));
}

// Repairs the times of `w`, or returns why they cannot be repaired: then `w` is to be dropped.
// `repaired` counts a change.
std::optional<std::string> repair(Word& w, const std::vector<double>& starts, int& repaired) {
  if (!std::isfinite(w.start)) return "it has no start time";
  if (hasNoEnd(w)) {
    estimateEnd(w, starts);
    ++repaired;
    return std::nullopt;
  }
  if (reversedTooFar(w))
    return fmt::format("it ends at {:.3f}s, before its start at {:.3f}s", w.end, w.start);
  bool changed = w.end < w.start || w.start < 0;
  if (w.end < w.start) std::swap(w.start, w.end);
  if (w.end <= 0) return fmt::format("it ends at {:.3f}s, before the audio starts", w.end);
  // Nothing lies before the audio: a word that began earlier is covered from its start.
  w.start = std::max(0.0, w.start);
  if (changed) ++repaired;
  return std::nullopt;
}

}  // namespace

std::vector<Word> RepairWordTimes(std::vector<Word> words) {
  std::vector<double> starts;
  for (const Word& w : words) {
    if (std::isfinite(w.start)) starts.push_back(w.start);
  }
  std::sort(starts.begin(), starts.end());
  std::vector<Word> kept;
  kept.reserve(words.size());
  int repaired = 0;
  for (Word& w : words) {
    if (std::optional<std::string> why = repair(w, starts, repaired)) {
      warnDropped(w, *why);
      continue;
    }
    kept.push_back(std::move(w));
  }
  if (repaired > 0) VerboseLine(fmt::format("[transcription] word times repaired: {}", repaired));
  return kept;
}

}  // namespace quelvox
