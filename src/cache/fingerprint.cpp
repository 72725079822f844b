/*
 * Reduces files, word lists and AI settings to digests that can be compared for equality. Inputs
 * are normalised or joined in a fixed form first, so the form itself is part of the result:
 * changing it makes stored digests stop matching.
 */
#include "cache/fingerprint.h"

#include <algorithm>

#include "base/json.h"
#include "base/sha256.h"
#include "detect/text.h"

namespace quelvox {

Result<std::string> FileHash(const std::string& path) { return Sha256FileHex(path); }

std::string BadWordsHash(const std::vector<std::string>& list) {
  std::vector<std::string> cleaned;
  cleaned.reserve(list.size());
  for (const auto& entry : list) {
    std::string c = cleanWord(entry);
    if (!c.empty()) cleaned.push_back(std::move(c));
  }
  // std::unique drops only neighbouring repeats, so the sort must come first. It also makes the
  // list's order irrelevant: b, a, b and a, b both join as "a\nb".
  std::sort(cleaned.begin(), cleaned.end());
  cleaned.erase(std::unique(cleaned.begin(), cleaned.end()), cleaned.end());
  std::string joined;
  for (size_t i = 0; i < cleaned.size(); ++i) {
    // The separator keeps "ab", "c" apart from "a", "bc".
    if (i > 0) joined += '\n';
    joined += cleaned[i];
  }
  return Sha256Hex(joined);
}

std::string DetectorBadWordsHash(const ProfanityDetector* detector) {
  // LoadCacheWithHash skips its bad-words comparison for "".
  if (detector == nullptr) return "";
  return BadWordsHash(detector->BadWordsSlice());
}

std::string DetectorAllowlistHash(const ProfanityDetector* detector) {
  if (detector == nullptr) return "";
  std::vector<std::string> allowed = detector->AllowlistSlice();
  if (allowed.empty()) return "";
  // Joined in the order AllowlistSlice gives, with no sorting here.
  std::string joined;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += allowed[i];
  }
  return Sha256Hex(joined);
}

std::string AIConfigHash(std::string_view base_url, std::string_view model, std::string_view instructions) {
  std::string_view url = TrimUnicodeSpace(base_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // JSON quoting marks where each setting ends, so text moved from one to the next changes the
  // digest.
  Json settings = Json::array(
      {std::string(url), std::string(TrimUnicodeSpace(model)), std::string(TrimUnicodeSpace(instructions))});
  return Sha256Hex(EncodeJSON(settings));
}

}  // namespace quelvox
