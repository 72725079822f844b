#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "words/word.h"

namespace quelvox {

// The normalised form of a word or phrase: lower-cased (Unicode simple case mapping), then every
// leading and trailing . , ! ? ; : " ' removed, then leading and trailing white space removed.
// Inner punctuation and spaces are kept ("Don't!" -> "don't").
std::string cleanWord(std::string_view text);

// Decides which transcript words are profane. Holds normalised bad words and phrases (words joined
// by single spaces), normalised allowlisted words and phrases, and the field count of the longest
// bad entry. Built once per run, then only read: concurrent Detect calls on one detector are safe
// as long as each call has its own word list.
class ProfanityDetector {
 public:
  // An empty detector: no bad words, empty allowlist, MaxPhraseLen() 0.
  ProfanityDetector() = default;

  // Adds the entries of a profanity-list file (plain text, or JSON when the trimmed content starts
  // with "[") to the bad words. An empty or blank file adds nothing. Fails with
  // "failed to read profanity list <quoted path>: <cause>", "failed to parse JSON profanity list:
  // <cause>", or the line-length error of ScanPlainList (unwrapped; earlier lines stay added).
  // A file that is not a regular file is refused unread (ReadUserFile).
  Status LoadFile(const std::string& path);

  // Adds the entries of an allowlist file, always read as plain text, to the allowlist. Fails with
  // "failed to read allowlist <quoted path>: <cause>" or the line-length error of ScanPlainList
  // (unwrapped; earlier lines stay added). A file that is not a regular file is refused unread.
  Status LoadAllowlist(const std::string& path);

  // Adds one bad entry exactly as given (callers pass normalised text; "" is ignored) and raises
  // MaxPhraseLen() to its field count.
  void AddNormalisedBadWord(std::string entry);

  // All bad entries, sorted ascending by bytes.
  std::vector<std::string> BadWordsSlice() const;
  // The normalised allowlisted words and phrases, sorted ascending by bytes.
  std::vector<std::string> AllowlistSlice() const;

  // Whether the normalised text `entry` is allowlisted.
  bool IsAllowlisted(const std::string& entry) const { return allowlist_.count(entry) > 0; }

  // The largest number of whitespace-separated fields in a bad entry; 0 when there is none.
  int MaxPhraseLen() const { return max_phrase_len_; }

  // Marks, in place, every word of `words` that is a bad word or part of a bad phrase (and not
  // allowlisted) with the action "mute", and returns copies of all words whose action is not
  // empty, in list order (actions set before the call are kept and count as flagged). A word whose
  // confidence is above 0 and below `threshold` is never matched, alone or inside a phrase.
  //
  // A single word whose normalised text is not a bad word (and not allowlisted) is tried again in
  // the forms transcripts write: without a trailing clitic ('s 'll 're 'd 've n't, also with the
  // typographic apostrophe), and, when it holds hyphens, with the hyphens removed and each part on
  // its own; any of these that is a bad word flags it ("shit's", "bull-shit", "fucked-up"). A form
  // with "*" flags it when it masks a single-word bad entry: it starts with a visible letter, and
  // has the entry's length with every visible byte in place ("f***", "sh*t"), or is a visible
  // prefix, one run of "*" and a visible suffix of a longer entry ("f*ing"). Phrases match only as
  // written.
  std::vector<Word> Detect(std::vector<Word>& words, double threshold) const;

 private:
  bool isBad(const std::string& entry) const { return bad_words_.count(entry) > 0 && !IsAllowlisted(entry); }
  // The second chance of a single word that is not bad as written (see Detect).
  bool matchesLoosely(const std::string& cleaned) const;
  void markPhrases(std::vector<Word>& words, const std::vector<std::string>& cleaned, double threshold) const;

  std::unordered_set<std::string> bad_words_;
  std::unordered_set<std::string> allowlist_;
  int max_phrase_len_ = 0;
};

// A detector with an empty allowlist whose bad words are the normalised, non-empty entries of
// `words`.
ProfanityDetector NewProfanityDetectorFromWords(const std::vector<std::string>& words);

// The normalised, non-empty entries of a replacement bad-words file (plain text or JSON), without
// repeats, in order of first occurrence; an empty or blank file gives an empty list. Fails with
// "failed to read badwords file <quoted path>: <cause>", "failed to parse JSON badwords file:
// <cause>", or the line-length error of ScanPlainList. A file that is not a regular file is
// refused unread (ReadUserFile).
Result<std::vector<std::string>> LoadBadWordsFile(const std::string& path);

}  // namespace quelvox
