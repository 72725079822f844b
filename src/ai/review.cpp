/*
 * Decides which transcript words are flagged, first with the detector and then, when enabled, with
 * the chat model. A word's position in the transcript ties the steps together: it numbers the
 * words sent, names the detector's matches as hints and comes back in the model's ranges, which
 * are turned into word copies again. The transcript must therefore keep its order and length
 * throughout.
 */
#include "ai/review.h"

#include <algorithm>
#include <map>

#include "ai/client.h"
#include "base/scope_guard.h"
#include "detect/text.h"

namespace quelvox {
namespace {

// Counts the message only; the ellipsis comes on top. A message of exactly 400 bytes is returned
// whole.
constexpr size_t kMaxAIErrorBytes = 400;

std::vector<TranscriptWord> indexed(const std::vector<Word>& words) {
  std::vector<TranscriptWord> out;
  out.reserve(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    out.push_back({static_cast<int>(i), words[i].word, words[i].start, words[i].end});
  }
  return out;
}

}  // namespace

Result<ReviewResult> reviewDetection(const Context& ctx, const ReviewSettings& settings,
                                     const std::vector<Word>& words, const ProfanityDetector& detector,
                                     Reporter& reporter, int index, const std::string& path) {
  std::vector<Word> copies = words;
  // Clears marks left on the input, so the detector starts from unmarked words.
  for (auto& w : copies) {
    w.action.clear();
    w.ai_reason.clear();
  }
  ReviewResult result;
  // Stored before the review starts, so the disabled and fallback returns already carry the
  // database matches.
  result.flagged = detector.Detect(copies, settings.confidence_threshold);
  result.status = "disabled";
  if (!settings.ai_review_enabled) return result;

  reporter.Progress(path, "ai_review", index);
  Context review =
      ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(settings.ai_deadline));
  // End the review's own deadline context however the stage returns.
  ScopeGuard end_review([&review] { review.Cancel(); });
  std::vector<int> candidates = databaseCandidateIndexes(words, result.flagged);
  auto analysis = Analyze(review, settings.client, indexed(words), candidates, settings.ai_base_url,
                          settings.ai_model, settings.ai_instructions, settings.ai_api_key, settings.retry);
  if (!analysis) {
    // Asks the caller's context, not the review's: if only the review deadline has passed, this is
    // empty and the stage falls back instead of failing.
    if (auto err = ctx.Err()) return Fail(*err);
    result.status = "fallback";
    result.error = boundedAIError(analysis.error());
    return result;
  }
  // The allowlist applies twice: first to a range's whole phrase, which drops the range, then to
  // each single word, which drops just that word from a range that was kept.
  auto ranges = removeAllowlistedRanges(words, analysis->ranges, detector);
  result.flagged = removeAllowlisted(mapAIRanges(words, ranges), detector);
  result.status = "completed";
  return result;
}

std::vector<int> databaseCandidateIndexes(const std::vector<Word>& words, const std::vector<Word>& flagged) {
  std::vector<int> out;
  if (words.empty() || flagged.empty()) return out;
  // Lets identical words match one by one: two equal flagged copies claim two different positions
  // instead of the first one twice.
  std::vector<bool> taken(words.size(), false);
  for (const auto& f : flagged) {
    for (size_t i = 0; i < words.size(); ++i) {
      const Word& w = words[i];
      if (!taken[i] && w.word == f.word && w.start == f.start && w.end == f.end &&
          w.confidence == f.confidence) {
        taken[i] = true;
        out.push_back(static_cast<int>(i));
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<FlaggedRange> removeAllowlistedRanges(const std::vector<Word>& words,
                                                  const std::vector<FlaggedRange>& ranges,
                                                  const ProfanityDetector& detector) {
  std::vector<FlaggedRange> out;
  for (const auto& r : ranges) {
    std::string phrase;
    // The size is cast before subtracting, so an empty transcript gives -1 and the loop does not
    // run.
    int last = std::min(r.end_index, static_cast<int>(words.size()) - 1);
    for (int i = std::max(r.start_index, 0); i <= last; ++i) {
      if (!phrase.empty()) phrase += ' ';
      phrase += words[i].word;
    }
    if (!detector.IsAllowlisted(cleanWord(phrase))) out.push_back(r);
  }
  return out;
}

std::vector<Word> mapAIRanges(const std::vector<Word>& words, const std::vector<FlaggedRange>& ranges) {
  // Keyed by word index, so a word covered by several ranges yields one copy and the output
  // follows transcript order.
  std::map<int, std::string> reasons;
  for (const auto& r : ranges) {
    for (int i = r.start_index; i <= r.end_index; ++i) {
      // Must come before the map access, which would create an entry for a missing word that the
      // loop below then uses to index the transcript.
      if (i < 0 || static_cast<size_t>(i) >= words.size()) continue;
      std::string& reason = reasons[i];
      if (!reason.empty() && reason != r.reason) {
        reason += "; " + r.reason;
      } else {
        reason = r.reason;
      }
    }
  }
  std::vector<Word> out;
  for (const auto& [i, reason] : reasons) {
    Word w = words[i];
    MarkFlagged(w);
    w.ai_reason = reason;
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<Word> removeAllowlisted(const std::vector<Word>& words, const ProfanityDetector& detector) {
  std::vector<Word> out;
  for (const auto& w : words) {
    if (!detector.IsAllowlisted(cleanWord(w.word))) out.push_back(w);
  }
  return out;
}

std::string boundedAIError(const Error& err) {
  std::string text(TrimUnicodeSpace(err.message()));
  if (text.size() <= kMaxAIErrorBytes) return text;
  return text.substr(0, kMaxAIErrorBytes) + "…";
}

}  // namespace quelvox
