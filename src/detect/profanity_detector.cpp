#include "detect/profanity_detector.h"

#include <algorithm>

#include "base/files.h"
#include "base/gofmt.h"
#include "detect/text.h"
#include "detect/word_list.h"

namespace quelvox {
namespace {

constexpr std::string_view kEdgePunctuation = ".,!?;:\"'";

bool isLowConfidence(const Word& w, double threshold) { return w.confidence > 0 && w.confidence < threshold; }

}  // namespace

std::string cleanWord(std::string_view text) {
  std::string lower = ToLowerUnicode(text);
  std::string_view s = lower;
  size_t first = s.find_first_not_of(kEdgePunctuation);
  if (first == std::string_view::npos) return "";
  s = s.substr(first, s.find_last_not_of(kEdgePunctuation) - first + 1);
  return std::string(TrimUnicodeSpace(s));
}

Status ProfanityDetector::LoadFile(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return Fail(Wrap(content.error(), "failed to read profanity list " + Quote(path)));
  if (TrimUnicodeSpace(*content).empty()) return {};
  if (!LooksLikeJSONList(*content)) {
    return ScanPlainList(*content, [this](std::string e) { AddNormalisedBadWord(std::move(e)); });
  }
  auto words = ParseJSONWordList(*content);
  if (!words) return Fail(Wrap(words.error(), "failed to parse JSON profanity list"));
  for (const std::string& w : *words) AddNormalisedBadWord(cleanWord(w));
  return {};
}

Status ProfanityDetector::LoadAllowlist(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return Fail(Wrap(content.error(), "failed to read allowlist " + Quote(path)));
  return ScanPlainList(*content, [this](std::string e) { allowlist_.insert(std::move(e)); });
}

void ProfanityDetector::AddNormalisedBadWord(std::string entry) {
  if (entry.empty()) return;
  max_phrase_len_ = std::max(max_phrase_len_, CountFields(entry));
  bad_words_.insert(std::move(entry));
}

std::vector<std::string> ProfanityDetector::BadWordsSlice() const {
  std::vector<std::string> out(bad_words_.begin(), bad_words_.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Word> ProfanityDetector::Detect(std::vector<Word>& words, double threshold) const {
  std::vector<std::string> cleaned;
  cleaned.reserve(words.size());
  for (Word& w : words) {
    cleaned.push_back(cleanWord(w.word));
    if (!isLowConfidence(w, threshold) && isBad(cleaned.back())) MarkFlagged(w);
  }
  markPhrases(words, cleaned, threshold);
  std::vector<Word> flagged;
  for (const Word& w : words) {
    if (w.flagged()) flagged.push_back(w);
  }
  return flagged;
}

// Scans phrase lengths from 2 up; a match marks all its words and the scan resumes after it.
void ProfanityDetector::markPhrases(std::vector<Word>& words, const std::vector<std::string>& cleaned,
                                    double threshold) const {
  const size_t n = words.size();
  for (size_t k = 2; k <= static_cast<size_t>(max_phrase_len_) && k <= n; ++k) {
    for (size_t c = 0; c + k <= n;) {
      auto window = words.begin() + static_cast<std::ptrdiff_t>(c);
      auto window_end = window + static_cast<std::ptrdiff_t>(k);
      if (std::any_of(window, window_end, [&](const Word& w) { return isLowConfidence(w, threshold); })) {
        ++c;
        continue;
      }
      std::string phrase = cleaned[c];
      for (size_t i = c + 1; i < c + k; ++i) (phrase += ' ') += cleaned[i];
      if (!isBad(phrase)) {
        ++c;
        continue;
      }
      for (auto it = window; it != window_end; ++it) MarkFlagged(*it);
      c += k;
    }
  }
}

ProfanityDetector NewProfanityDetectorFromWords(const std::vector<std::string>& words) {
  ProfanityDetector d;
  for (const std::string& w : words) d.AddNormalisedBadWord(cleanWord(w));
  return d;
}

Result<std::vector<std::string>> LoadBadWordsFile(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return Fail(Wrap(content.error(), "failed to read badwords file " + Quote(path)));
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string entry) {
    if (!entry.empty() && seen.insert(entry).second) out.push_back(std::move(entry));
  };
  if (TrimUnicodeSpace(*content).empty()) return out;
  if (!LooksLikeJSONList(*content)) {
    if (Status s = ScanPlainList(*content, add); !s) return Fail(s.error());
    return out;
  }
  auto words = ParseJSONWordList(*content);
  if (!words) return Fail(Wrap(words.error(), "failed to parse JSON badwords file"));
  for (const std::string& w : *words) add(cleanWord(w));
  return out;
}

}  // namespace quelvox
