/*
 * Writes strings, doubles, durations and times in Go's text forms, and reads RFC 3339 text back
 * into a time point. Quote decodes its input rune by rune and hands non-printable runes to
 * appendEscapedRune. Parsing moves one position through digits and expect until the whole text is
 * used up, and ParseRFC3339 turns an empty result into an error that shows the input through
 * Quote.
 */
#include "base/gofmt.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/utf8.h"

namespace quelvox {
namespace {

struct Range {
  uint32_t lo, hi;
};

// Code points Go's unicode.IsPrint rejects among the assigned ones above U+007E: C1 controls,
// separators other than the ASCII space, format characters, surrogates and private use.
constexpr Range kNotPrintable[] = {
    {0x7F, 0xA0},        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

bool isPrint(uint32_t cp) {
  if (cp < 0x7F) return cp >= 0x20;
  for (const Range& r : kNotPrintable) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  // The mask clears the plane bits and the lowest bit, so 0x1FFFE and 0x1FFFF both come out as
  // 0xFFFE and are rejected.
  return (cp & 0xFFFE) != 0xFFFE;  // noncharacters U+xxFFFE and U+xxFFFF
}

void appendEscapedRune(std::string& out, uint32_t cp) {
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += fmt::format("\\x{:02x}", cp);
  } else if (cp < 0x10000) {
    out += fmt::format("\\u{:04x}", cp);
  } else {
    out += fmt::format("\\U{:08x}", cp);
  }
}

// Appends `v / 10^prec` with the fraction's trailing zeros (and a bare point) removed.
void appendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  // Padding to `prec` digits keeps the zeros after the point: 1050 with prec 3 splits into 1 and
  // "050", giving "1.05" and not "1.5".
  std::string frac = fmt::format("{:0{}}", v % pow, prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = DecodeUTF8(s.substr(i));
    // The length tells a malformed byte from a well-formed sequence that decodes to kInvalidRune
    // itself; the latter goes on to the tests below.
    if (cp == kInvalidRune && len == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrint(cp)) {
      out.append(s.substr(i, len));
    } else {
      appendEscapedRune(out, cp);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  // The exponent comes from the shortest digits, and stoi accepts its sign: 123456 gives
  // "1.23456e+05", so exp is 5 and the plain form is chosen.
  int exp = std::stoi(s.substr(s.find('e') + 1));
  if (v != 0 && (exp < -4 || exp >= 6)) return s;  // to_chars already writes "e+06"
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negate in unsigned arithmetic so the most negative duration stays exact.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = neg ? "-" : "";
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    appendFrac(out, u, 3);
    out += "µs";
  } else if (u < 1000000000) {
    appendFrac(out, u, 6);
    out += "ms";
  } else {
    const uint64_t sec = 1000000000;
    uint64_t hours = u / (3600 * sec);
    uint64_t minutes = u / (60 * sec) % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Zero minutes are written once there are hours, so 3600 s reads "1h0m0s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    // What is left is below 60 s: 125.1 s leaves 5100000000 ns after two minutes and prints "5.1".
    appendFrac(out, u % (60 * sec), 9);
    out += "s";
  }
  return out;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down before 1970 too, where a cast would round towards zero: half a second before
  // the epoch is 23:59:59, and secs - day is never negative.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, int offset_seconds) {
  namespace chr = std::chrono;
  // Shifting first makes the day and clock fields below those of the local civil time, including a
  // change of date.
  auto ns = chr::time_point_cast<chr::nanoseconds>(t) + chr::seconds(offset_seconds);
  auto day = chr::floor<chr::days>(ns);
  chr::year_month_day ymd(day);
  chr::hh_mm_ss<chr::nanoseconds> tod(ns - day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  // A nonzero fraction keeps at least one digit after the erase; 5000000 ns is padded to
  // "005000000" and cut to "005".
  if (long long frac = tod.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  if (offset_seconds == 0) return out + "Z";
  int abs = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return out + fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

namespace {

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  // The position moves only on success, though `out` may hold a partial number after a failure.
  pos += n;
  return true;
}

// Steps over `c` if it is next and otherwise leaves `pos` alone, so parseRFC3339 can try 'Z' and
// then look for a sign there.
bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s, int& offset_seconds) {
  namespace chr = std::chrono;
  size_t p = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, p, 4, y) || !expect(s, p, '-') || !digits(s, p, 2, mo) || !expect(s, p, '-') ||
      !digits(s, p, 2, d) || !expect(s, p, 'T') || !digits(s, p, 2, h) || !expect(s, p, ':') ||
      !digits(s, p, 2, mi) || !expect(s, p, ':') || !digits(s, p, 2, sec)) {
    return std::nullopt;
  }
  chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(mo)),
                          chr::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  chr::nanoseconds frac{0};
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t first = p;
    // The first digit counts 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After nine
    // digits the scale is 0 and further ones add nothing.
    long long scale = 100'000'000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      frac += chr::nanoseconds((s[p] - '0') * scale);
      scale /= 10;
      ++p;
    }
    if (p == first) return std::nullopt;
  }
  offset_seconds = 0;
  // "Z" means UTC; otherwise a numeric offset follows.
  if (!expect(s, p, 'Z')) {
    if (p >= s.size() || (s[p] != '+' && s[p] != '-')) return std::nullopt;
    int sign = s[p++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(s, p, 2, oh) || !expect(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_seconds = sign * (oh * 3600 + om * 60);
  }
  if (p != s.size()) return std::nullopt;
  // The fields are local, so the offset is taken away to reach UTC: 11:00 at +01:00 is 10:00.
  auto t = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(sec) + frac -
           chr::seconds(offset_seconds);
  return chr::time_point_cast<chr::system_clock::duration>(t);
}

}  // namespace

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text, int* offset_seconds) {
  int offset = 0;
  auto t = parseRFC3339(text, offset);
  if (!t) return Fail(fmt::format("cannot parse {} as RFC 3339 time", Quote(text)));
  // Written only after success; the parser may set its own offset before it finds trailing text,
  // which is why it works on a local.
  if (offset_seconds != nullptr) *offset_seconds = offset;
  return *t;
}

}  // namespace quelvox
