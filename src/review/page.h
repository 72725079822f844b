#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "review/waveform.h"
#include "words/word.h"

namespace quelvox {

// What the review page of one file shows.
struct ReviewData {
  std::string title;       // the input's file name
  std::string audio_url;   // where the page's player finds the input (see AudioURL)
  std::string words_file;  // the name its download gets ("song.words.json")
  std::string effect;      // the run's effect, given to a word ticked in the transcript view
  Waveform waveform;
  std::vector<Word> words;    // the transcript, in time order
  std::vector<Word> flagged;  // the flagged words, each with its action
};

// The page's data: {"title","audio","wordsFile","effect","effects":[names],"duration",
// "peaks":[0..1000],"words":[{"word","start","end","confidence","action" (flagged only)}]}.
// A flagged word is matched to the transcript word with the same text and times; one that
// matches none is added to the list at its place in time. "duration" is the audio's, or without
// audio the latest word time; the peaks cover it.
Json ReviewJSON(const ReviewData& data);

// The self-contained page: the embedded template with ReviewJSON in its data element. The JSON
// writer escapes "<", ">" and "&", so no word can end the script element it sits in.
std::string RenderReviewPage(const ReviewData& data);

// A URL, relative to the folder of `page`, that names the file `input` (each path segment
// percent-encoded, so spaces, "#" and "?" in names survive); a file: URL of the absolute path
// when no relative path exists.
std::string AudioURL(const std::string& page, const std::string& input);

}  // namespace quelvox
