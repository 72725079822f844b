#include "detect/badwords_fetch.h"

#include <fmt/format.h>

#include <chrono>

#include "base/json.h"
#include "detect/profanity_detector.h"
#include "net/backend.h"
#include "net/base_url.h"

namespace quelvox {

namespace {

// A listing of this many pages of 500 is far beyond any word list; a server that claims more is
// answering nonsense, and following it would never end.
constexpr int kMaxPages = 1000;

HttpClient wordListClient() {
  HttpClient::Options opts;
  opts.timeout = std::chrono::seconds(8);
  opts.redirects = RedirectRule::kAny;
  return HttpClient(opts);
}

// The "word" strings of a JSON list of records; records without a string "word" add nothing.
Result<std::vector<std::string>> recordWords(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json* list = FindMember(doc, key);
  if (list == nullptr || list->is_null()) return std::vector<std::string>{};
  if (!list->is_array()) return Fail(fmt::format("\"{}\" is not a list", key));
  std::vector<std::string> words;
  for (const auto& item : *list) {
    if (item.is_null()) continue;
    if (!item.is_object()) return Fail(fmt::format("an entry of \"{}\" is not an object", key));
    const nlohmann::json* w = FindMember(item, "word");
    if (w == nullptr || w->is_null()) continue;
    if (!w->is_string())
      return Fail(fmt::format("an entry of \"{}\" has a \"word\" that is not a string", key));
    words.push_back(w->get<std::string>());
  }
  return words;
}

Result<nlohmann::json> decodeObject(const std::string& body) {
  auto doc = ParseJSON(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("the answer is not a JSON object");
  return doc;
}

struct RecordsPage {
  int total_pages = 0;
  std::vector<std::string> words;
};

Result<RecordsPage> decodeRecordsPage(const std::string& body) {
  auto doc = decodeObject(body);
  if (!doc) return Fail(doc.error());
  RecordsPage page;
  if (const nlohmann::json* total = FindMember(*doc, "totalPages"); total != nullptr && !total->is_null()) {
    if (!total->is_number_integer()) return Fail("\"totalPages\" is not an integer");
    page.total_pages = total->get<int>();
  }
  auto words = recordWords(*doc, "items");
  if (!words) return Fail(words.error());
  page.words = std::move(*words);
  return page;
}

}  // namespace

void appendNormalised(std::string_view word, std::unordered_set<std::string>& seen,
                      std::vector<std::string>& out) {
  std::string clean = cleanWord(word);
  if (clean.empty() || !seen.insert(clean).second) return;
  out.push_back(std::move(clean));
}

std::vector<std::string> normaliseWordList(const std::vector<std::string>& words) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& w : words) appendNormalised(w, seen, out);
  return out;
}

Result<Response> badWordsGet(const HttpClient& client, const std::string& url, const std::string& api_key,
                             const BadWordsSources& sources) {
  RetryOptions opts;
  opts.label = "badwords";
  opts.max_total = std::chrono::seconds(20);
  opts.seams.clock = &sources.TimeSource();
  auto build = [&]() -> Result<HttpRequest> {
    HttpRequest req;
    req.method = "GET";
    req.url = url;
    if (!api_key.empty()) SetBackendKey(req.headers, api_key);
    return req;
  };
  return Do(Context::Background(), client, build, opts);
}

Result<std::vector<std::string>> fetchBadWordsFromPB(const BadWordsSources& sources) {
  const HttpClient client = wordListClient();
  const std::string base = sources.RecordsURL();
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (int page = 1;; ++page) {
    auto res = badWordsGet(client, base + "&page=" + std::to_string(page), "", sources);
    if (!res) return Fail(Wrap(res.error(), fmt::format("page {}", page)));
    if (res->status != 200) return Fail(fmt::format("page {}: status {}", page, res->status));
    auto decoded = decodeRecordsPage(res->body);
    if (!decoded) return Fail(Wrap(decoded.error(), fmt::format("page {}: decode", page)));
    // Refused before following it, so the fetch never runs long and falls back at once. With
    // every page's count capped, the loop ends by page kMaxPages at the latest.
    if (decoded->total_pages > kMaxPages) {
      return Fail(fmt::format("page {}: listing reports {} pages, more than {}", page, decoded->total_pages,
                              kMaxPages));
    }
    for (const std::string& w : decoded->words) appendNormalised(w, seen, out);
    // An empty page inside the listing does not end it: only the reported count does.
    if (page >= decoded->total_pages) break;
  }
  if (out.empty()) return Fail("PB returned 0 words");
  return out;
}

Result<std::vector<std::string>> FetchBadWordsAuthenticated(const std::string& base_url,
                                                            const std::string& api_key,
                                                            const BadWordsSources& sources) {
  std::string base = TrimTrailingSlashes(base_url);
  if (base.empty()) base = std::string(kDefaultBackendBaseURL);
  // The request carries the key: a redirect is followed only to the backend itself, so the key
  // never reaches another server.
  HttpClient::Options keyed = wordListClient().options();
  keyed.redirects = RedirectRule::kSameOrigin;
  auto res = badWordsGet(HttpClient(keyed), base + "/api/protected/words", api_key, sources);
  if (!res) return Fail(res.error());
  if (res->status != 200) return Fail(fmt::format("authenticated words: status {}", res->status));
  auto doc = decodeObject(res->body);
  if (!doc) return Fail(doc.error());
  auto words = recordWords(*doc, "words");
  if (!words) return Fail(words.error());
  std::vector<std::string> out = normaliseWordList(*words);
  if (out.empty()) return Fail("authenticated words: 0 words");
  return out;
}

}  // namespace quelvox
