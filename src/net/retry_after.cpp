// Reading the Retry-After header: delay seconds or an HTTP-date.

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "net/retry.h"

namespace quelvox {

namespace {

using std::chrono::system_clock;

constexpr int64_t kMaxRetryAfterSeconds = 86400;
// Dates further ahead count as this far, which keeps the back-off arithmetic in range; any such
// wait is capped by the caller's longest delay anyway.
constexpr std::chrono::seconds kMaxDateWait = std::chrono::hours(24 * 365 * 100);

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A base-10 integer with an optional sign; nullopt when `s` is anything else or out of range.
std::optional<int64_t> ParseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// Consumes the pieces of one date layout from the front of a text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (!ok_ || s_.substr(0, lit.size()) != lit) return ok_ = false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `width` digits.
  int Digits(size_t width) {
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      if (!ok_ || s_.empty() || !std::isdigit(static_cast<unsigned char>(s_[0]))) return ok_ = false;
      v = v * 10 + (s_[0] - '0');
      s_.remove_prefix(1);
    }
    return v;
  }
  // A day of month padded with a space or a digit ("_2" of the asctime form): " 6" or "16".
  int SpacePaddedDay() {
    if (!s_.empty() && s_[0] == ' ') {
      s_.remove_prefix(1);
      return Digits(1);
    }
    return Digits(2);
  }
  // The index of the name that starts the text.
  template <size_t N>
  int Name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; ok_ && i < N; ++i) {
      if (s_.substr(0, names[i].size()) == names[i]) {
        s_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    return ok_ = false;
  }
  // Whether every piece matched and nothing is left over.
  bool Complete() const { return ok_ && s_.empty(); }

 private:
  std::string_view s_;
  bool ok_ = true;
};

struct DateParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

using SysSeconds = std::chrono::sys_seconds;

std::optional<SysSeconds> ToTime(const DateParts& p) {
  using namespace std::chrono;
  year_month_day ymd{year(p.year), month(static_cast<unsigned>(p.month + 1)),
                     day(static_cast<unsigned>(p.day))};
  if (!ymd.ok() || p.hour > 23 || p.minute > 59 || p.second > 59) return std::nullopt;
  return sys_days(ymd) + hours(p.hour) + minutes(p.minute) + seconds(p.second);
}

void ScanClock(Scanner& sc, DateParts& p) {
  p.hour = sc.Digits(2);
  sc.Literal(":");
  p.minute = sc.Digits(2);
  sc.Literal(":");
  p.second = sc.Digits(2);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<SysSeconds> ParseIMFFixdate(std::string_view s) {
  Scanner sc(s);
  DateParts p;
  sc.Name(kShortDays);
  sc.Literal(", ");
  p.day = sc.Digits(2);
  sc.Literal(" ");
  p.month = sc.Name(kMonths);
  sc.Literal(" ");
  p.year = sc.Digits(4);
  sc.Literal(" ");
  ScanClock(sc, p);
  sc.Literal(" GMT");
  return sc.Complete() ? ToTime(p) : std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 are 19xx, the others 20xx.
std::optional<SysSeconds> ParseRFC850(std::string_view s) {
  Scanner sc(s);
  DateParts p;
  sc.Name(kLongDays);
  sc.Literal(", ");
  p.day = sc.Digits(2);
  sc.Literal("-");
  p.month = sc.Name(kMonths);
  sc.Literal("-");
  int yy = sc.Digits(2);
  p.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  sc.Literal(" ");
  ScanClock(sc, p);
  sc.Literal(" GMT");
  return sc.Complete() ? ToTime(p) : std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<SysSeconds> ParseAsctime(std::string_view s) {
  Scanner sc(s);
  DateParts p;
  sc.Name(kShortDays);
  sc.Literal(" ");
  p.month = sc.Name(kMonths);
  sc.Literal(" ");
  p.day = sc.SpacePaddedDay();
  sc.Literal(" ");
  ScanClock(sc, p);
  sc.Literal(" ");
  p.year = sc.Digits(4);
  return sc.Complete() ? ToTime(p) : std::nullopt;
}

}  // namespace

std::chrono::nanoseconds ParseRetryAfter(std::string_view value, system_clock::time_point now) {
  value = TrimSpace(value);
  if (value.empty()) return {};
  if (auto n = ParseInteger(value)) {
    if (*n <= 0) return {};
    return std::chrono::seconds(std::min(*n, kMaxRetryAfterSeconds));
  }
  for (auto parse : {ParseIMFFixdate, ParseRFC850, ParseAsctime}) {
    if (auto when = parse(value)) {
      // Whole seconds first, so that distant years cannot overflow nanoseconds.
      auto now_s = std::chrono::floor<std::chrono::seconds>(now);
      std::chrono::seconds ahead = *when - now_s;
      if (ahead <= std::chrono::seconds::zero()) return {};
      if (ahead > kMaxDateWait) return kMaxDateWait;
      return ahead - std::chrono::duration_cast<std::chrono::nanoseconds>(now - now_s);
    }
  }
  return {};
}

std::chrono::nanoseconds ParseRetryAfter(std::string_view value) {
  return ParseRetryAfter(value, system_clock::now());
}

}  // namespace quelvox
