/*
 * Turns a transcript and its flagged words into the JSON a review page reads, and puts that JSON
 * into an embedded HTML template. The transcript is walked once, swapping in flagged words where
 * text and times agree, and the flagged words left over are then inserted by start time. Rendering
 * is a single text replacement of the template's placeholder. The audio link is built separately,
 * from paths alone, and reaches the page through the review data.
 */
#include "review/page.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/url_escape.h"
#include "words/effect.h"

namespace quelvox {
namespace embedded {
extern const unsigned char kReviewPageHTML[];
extern const std::size_t kReviewPageHTMLSize;
}  // namespace embedded

namespace {

// Where the template takes its data; the placeholder is valid JSON, so the template opens in a
// browser as it is.
constexpr std::string_view kDataPlaceholder = "{\"placeholder\":true}";

Json wordJSON(const Word& w, bool flagged) {
  Json j;
  j["word"] = w.word;
  j["start"] = w.start;
  j["end"] = w.end;
  j["confidence"] = w.confidence;
  // An empty action becomes the default one, so a flagged entry always carries "action"; an
  // unflagged entry has no such key.
  if (flagged) j["action"] = w.action.empty() ? std::string(kFlaggedAction) : w.action;
  return j;
}

// The times are compared exactly, so a flagged word whose times were rounded or shifted counts as
// a different word.
bool sameWord(const Word& a, const Word& b) {
  return a.word == b.word && a.start == b.start && a.end == b.end;
}

// An absolute path yields "/" itself as its first part; it is skipped and each later segment
// brings its own slash, so "/a/b" stays "/a/b" and "a/b" gains no leading slash.
std::string encodePath(const std::filesystem::path& p) {
  std::string out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s == "/") continue;
    if (!out.empty() || p.is_absolute()) out += '/';
    out += PercentEncode(s, EscapeFor::kPathSegment);
  }
  return out;
}

}  // namespace

Json ReviewJSON(const ReviewData& data) {
  Json words = Json::array();
  // Each flagged word is used up by one transcript word, so two identical entries need two
  // identical flags to be both marked.
  std::vector<bool> used(data.flagged.size(), false);
  auto flaggedIndex = [&](const Word& w) -> int {
    for (size_t i = 0; i < data.flagged.size(); ++i) {
      if (!used[i] && sameWord(data.flagged[i], w)) return static_cast<int>(i);
    }
    return -1;
  };
  std::vector<Json> list;
  std::vector<double> starts;
  for (const Word& w : data.words) {
    int f = flaggedIndex(w);
    if (f >= 0) used[f] = true;
    list.push_back(f >= 0 ? wordJSON(data.flagged[f], true) : wordJSON(w, false));
    starts.push_back(w.start);
  }
  for (size_t i = 0; i < data.flagged.size(); ++i) {
    if (used[i]) continue;
    // Keep time order: after every word that starts no later.
    auto at = std::upper_bound(starts.begin(), starts.end(), data.flagged[i].start) - starts.begin();
    // With starts 1, 2, 2 and a flagged start of 2, the index is 3, behind both equals. The list
    // and the starts must grow together, or the next index would point at the wrong entry.
    list.insert(list.begin() + at, wordJSON(data.flagged[i], true));
    starts.insert(starts.begin() + at, data.flagged[i].start);
  }
  // The timeline is the audio's; without audio it reaches the last word.
  double duration = data.waveform.duration;
  if (duration <= 0) {
    for (const Json& w : list)
      duration = std::max(duration, std::max(w.value("start", 0.0), w.value("end", 0.0)));
  }

  Json effects = Json::array();
  for (const auto& e : Effects()) effects.push_back(std::string(e.name));
  Json j;
  j["title"] = data.title;
  j["audio"] = data.audio_url;
  j["wordsFile"] = data.words_file;
  j["effect"] = data.effect;
  j["effects"] = effects;
  j["duration"] = duration;
  j["peaks"] = data.waveform.peaks;
  for (auto& w : list) words.push_back(std::move(w));
  j["words"] = std::move(words);
  return j;
}

std::string RenderReviewPage(const ReviewData& data) {
  std::string page(reinterpret_cast<const char*>(embedded::kReviewPageHTML), embedded::kReviewPageHTMLSize);
  size_t at = page.find(kDataPlaceholder);
  std::string json = EncodeJSON(ReviewJSON(data));
  // Only the first placeholder is replaced; a template without one is returned unchanged.
  if (at != std::string::npos) page.replace(at, kDataPlaceholder.size(), json);
  return page;
}

std::string AudioURL(const std::string& page, const std::string& input) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path page_dir = fs::absolute(page, ec).parent_path();
  fs::path abs_input = ec ? fs::path(input) : fs::absolute(input, ec);
  // A page /a/out/p.html and an input /a/song.mp3 give ../song.mp3. Both sides are normalised
  // first, since the comparison is purely textual and does not follow symbolic links.
  fs::path rel = fs::path(abs_input).lexically_normal().lexically_relative(page_dir.lexically_normal());
  if (!rel.empty()) return encodePath(rel);
  return "file://" + encodePath(fs::path(abs_input).lexically_normal());
}

}  // namespace quelvox
