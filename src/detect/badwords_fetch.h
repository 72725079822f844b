#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "detect/badwords_env.h"
#include "net/http.h"
#include "net/retry.h"

namespace quelvox {

// The two server sources of the default bad-words list. Every list returned here is normalised:
// each entry went through cleanWord, empty results are dropped and only the first occurrence of
// an entry remains, in the order received. Requests are not tied to the run's cancellation; each
// attempt is limited to 8 seconds and redirects are followed.

// Adds the normalised form of `word` to `out` unless it is empty or already in `seen`.
void appendNormalised(std::string_view word, std::unordered_set<std::string>& seen,
                      std::vector<std::string>& out);
// The normalised, distinct entries of `words`, in order of first occurrence.
std::vector<std::string> normaliseWordList(const std::vector<std::string>& words);

// One GET of `url` through the retry helper (label "badwords", waits summed up to 20 s on the
// sources' clock; only 429 is retried). Sends "X-API-Key: <api_key>" when the key is not empty, no
// key header otherwise. Errors are those of Do, unchanged.
Result<Response> badWordsGet(const HttpClient& client, const std::string& url, const std::string& api_key,
                             const BadWordsSources& sources = {});

// The public records listing (sources.RecordsURL()), every page from 1 until the page whose number reaches
// the "totalPages" it reports (a listing reporting 0 pages stops after page 1); a page without records
// inside the listing is read and passed over. Fails, keeping nothing, with "page <n>: <request error>",
// "page <n>: status <status>", "page <n>: decode: <why>", "page <n>: listing reports <t> pages, more than
// 1000" (a count no word list reaches: refused as soon as a page reports it), or "PB returned 0 words" when
// the listing holds no usable word.
Result<std::vector<std::string>> fetchBadWordsFromPB(const BadWordsSources& sources = {});

// One call of the protected list "<base_url without trailing "/" (default base when that leaves
// nothing)>/api/protected/words" with the key. Fails with the request error unchanged,
// "authenticated words: status <status>", the decoding error unchanged, or
// "authenticated words: 0 words". The key never appears in an error.
Result<std::vector<std::string>> FetchBadWordsAuthenticated(const std::string& base_url,
                                                            const std::string& api_key,
                                                            const BadWordsSources& sources = {});

}  // namespace quelvox
