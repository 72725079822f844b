#include "detect/badwords_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/json.h"
#include "detect/badwords_hooks.h"
#include "detect/word_list.h"

namespace quelvox {

namespace {

using std::chrono::system_clock;

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// mkdir -p with mode 0755 for each directory it makes.
Status makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(sysError("mkdir", partial, errno));
  }
  return {};
}

std::string base36(uint64_t v) {
  std::string s;
  do {
    s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v != 0);
  return s;
}

Status writeAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

Status writeFileAtomically(const std::string& target, const std::string& data) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(system_clock::now().time_since_epoch());
  std::string tmp =
      fmt::format("{}.tmp.{}.{}", target, ::getpid(), base36(static_cast<uint64_t>(nanos.count())));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(sysError("open", tmp, errno));
  Status written = writeAll(fd, data, tmp);
  if (::close(fd) != 0 && written) written = Fail(sysError("close", tmp, errno));
  if (written) written = Rename(tmp, target);
  if (!written) ::unlink(tmp.c_str());
  return written;
}

bool readDigits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::string zoneText(int offset_seconds) {
  if (offset_seconds == 0) return "Z";
  int abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

// The civil date and time of `secs` (Unix seconds) shifted by `offset` seconds.
std::tm civil(int64_t secs, int offset) {
  time_t shifted = static_cast<time_t>(secs + offset);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  return tm;
}

}  // namespace

std::string formatRFC3339NanoLocal(system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  int offset = static_cast<int>(local.tm_gmtoff);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + zoneText(offset);
}

std::optional<badWordsCache> parseRFC3339(const std::string& s) {
  int year, mon, day, hour, min, sec;
  if (!readDigits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !readDigits(s, 5, 2, mon) ||
      s[7] != '-' || !readDigits(s, 8, 2, day) || s[10] != 'T' || !readDigits(s, 11, 2, hour) ||
      s[13] != ':' || !readDigits(s, 14, 2, min) || s[16] != ':' || !readDigits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start || pos - start > 9) return std::nullopt;
  }
  int offset = 0;
  if (pos + 1 == s.size() && s[pos] == 'Z') {
    offset = 0;
  } else {
    int oh, om;
    if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !readDigits(s, pos + 1, 2, oh) ||
        s[pos + 3] != ':' || !readDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  int64_t utc = static_cast<int64_t>(timegm(&tm)) - offset;
  std::tm check = civil(utc, offset);
  if (check.tm_mday != day) return std::nullopt;  // e.g. February 30
  badWordsCache c;
  c.fetched_at = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(utc) + std::chrono::nanoseconds(frac_ns)));
  c.zone_offset_seconds = offset;
  return c;
}

std::string cacheTimeText(const badWordsCache& cache) {
  auto secs = std::chrono::floor<std::chrono::seconds>(cache.fetched_at.time_since_epoch()).count();
  std::tm tm = civil(secs, cache.zone_offset_seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, zoneText(cache.zone_offset_seconds));
}

std::optional<badWordsCache> loadBadWordsCache() {
  auto path = CurrentBadWordsHooks().cache_path();
  if (!path) return std::nullopt;
  auto content = ReadListFile(*path);
  if (!content) return std::nullopt;
  auto doc = ParseJSON(*content);
  if (!doc || !doc->is_object()) return std::nullopt;
  const nlohmann::json* at = FindMember(*doc, "fetched_at");
  const nlohmann::json* words = FindMember(*doc, "words");
  if (at == nullptr || !at->is_string() || words == nullptr || !words->is_array()) return std::nullopt;
  auto cache = parseRFC3339(at->get<std::string>());
  if (!cache) return std::nullopt;
  for (const auto& w : *words) {
    if (!w.is_string()) return std::nullopt;
    cache->words.push_back(w.get<std::string>());
  }
  if (cache->words.empty()) return std::nullopt;
  return cache;
}

bool isFresh(const badWordsCache& cache, system_clock::time_point now) {
  return now - cache.fetched_at <= kBadWordsCacheTTL;
}

Status saveBadWordsCache(const std::vector<std::string>& words) {
  auto path = CurrentBadWordsHooks().cache_path();
  if (!path) return Fail("no cache path (HOME unavailable)");
  std::filesystem::path target(*path);
  if (target.has_parent_path()) {
    if (auto made = makeDirs(target.parent_path()); !made) return made;
  }
  Json doc;
  doc["fetched_at"] = formatRFC3339NanoLocal(system_clock::now());
  doc["words"] = words;
  return writeFileAtomically(*path, EncodeJSON(doc));
}

}  // namespace quelvox
