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

// Clitics that transcripts attach to a word ("shit's", "fuck'd"); the typographic apostrophe
// counts as an apostrophe.
constexpr std::string_view kClitics[] = {"'s", "'ll", "'re", "'d", "'ve", "n't"};
constexpr std::string_view kTypographicApostrophe = "\xE2\x80\x99";

// `w` without one trailing clitic, or "" when it has none (or nothing before it).
std::string withoutClitic(std::string_view w) {
  std::string plain(w);
  for (size_t at; (at = plain.find(kTypographicApostrophe)) != std::string::npos;) {
    plain.replace(at, kTypographicApostrophe.size(), "'");
  }
  for (std::string_view c : kClitics) {
    if (plain.size() > c.size() && plain.ends_with(c)) return plain.substr(0, plain.size() - c.size());
  }
  return "";
}

// The forms tried for a word that does not match as it is: the word, the word without a
// clitic, and for each of these that holds a hyphen, the text with the hyphens removed and every
// part alone (with and without a clitic).
std::vector<std::string> looseForms(const std::string& cleaned) {
  std::vector<std::string> forms{cleaned};
  auto add = [&](std::string f) {
    if (!f.empty()) forms.push_back(std::move(f));
  };
  add(withoutClitic(cleaned));
  const size_t whole = forms.size();
  for (size_t i = 0; i < whole; ++i) {
    const std::string form = forms[i];
    if (form.find('-') == std::string::npos) continue;
    std::string joined;
    std::string_view rest = form;
    while (!rest.empty()) {
      size_t dash = rest.find('-');
      std::string part = cleanWord(rest.substr(0, dash));
      rest.remove_prefix(dash == std::string_view::npos ? rest.size() : dash + 1);
      joined += part;
      add(withoutClitic(part));
      add(std::move(part));
    }
    add(std::move(joined));
  }
  return forms;
}

// Whether the masked text `masked` (holding "*") can stand for the single word `entry`: it starts
// with a visible character, and either it has the entry's length and every visible byte equals the
// entry's byte at the same place ("f**k", "sh*t", "f***ing"), or it is a visible prefix, one run of
// "*" and a visible suffix that begin and end the longer entry ("f*ing").
bool masks(std::string_view masked, std::string_view entry) {
  if (masked.empty() || masked.front() == '*') return false;
  if (masked.size() == entry.size()) {
    for (size_t i = 0; i < masked.size(); ++i) {
      if (masked[i] != '*' && masked[i] != entry[i]) return false;
    }
    return true;
  }
  size_t first = masked.find('*');
  if (first == std::string_view::npos) return false;
  size_t last = masked.find_last_of('*');
  std::string_view stars = masked.substr(first, last - first + 1);
  if (stars.find_first_not_of('*') != std::string_view::npos) return false;
  std::string_view prefix = masked.substr(0, first);
  std::string_view suffix = masked.substr(last + 1);
  return entry.size() > prefix.size() + suffix.size() && entry.starts_with(prefix) && entry.ends_with(suffix);
}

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
  auto content = ReadUserFile(path);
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
  auto content = ReadUserFile(path);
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

std::vector<std::string> ProfanityDetector::AllowlistSlice() const {
  std::vector<std::string> out(allowlist_.begin(), allowlist_.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Word> ProfanityDetector::Detect(std::vector<Word>& words, double threshold) const {
  std::vector<std::string> cleaned;
  cleaned.reserve(words.size());
  for (Word& w : words) {
    cleaned.push_back(cleanWord(w.word));
    if (isLowConfidence(w, threshold)) continue;
    if (isBad(cleaned.back()) || matchesLoosely(cleaned.back())) MarkFlagged(w);
  }
  markPhrases(words, cleaned, threshold);
  std::vector<Word> flagged;
  for (const Word& w : words) {
    if (w.flagged()) flagged.push_back(w);
  }
  return flagged;
}

bool ProfanityDetector::matchesLoosely(const std::string& cleaned) const {
  if (cleaned.empty() || IsAllowlisted(cleaned)) return false;
  for (const std::string& form : looseForms(cleaned)) {
    if (isBad(form)) return true;
    if (form.find('*') == std::string::npos) continue;
    for (const std::string& entry : bad_words_) {
      if (entry.find(' ') == std::string::npos && masks(form, entry) && !IsAllowlisted(entry)) return true;
    }
  }
  return false;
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
  auto content = ReadUserFile(path);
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
