/*
 * Time arithmetic, civil-date conversion and the text forms of instants. An instant is whole
 * seconds plus a normalised nanosecond part; sums that could overflow widen to 128-bit nanoseconds
 * or saturate. Formatting runs ToCivil, optionally shifted by the local UTC offset, and then fmt.
 * Both parsers share ParseGeneric and rebuild the instant through DaysFromCivil. The day-count
 * pair works in 400-year eras of 146097 days with years starting in March, so the leap day falls
 * last.
 */
#include "pkg/base/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace korvel {

// January and February count as months of the previous year; era is the 400-year cycle, yoe the
// year within it, doy the day since March 1 and doe the day within the era. For 1970-01-01: era 4,
// yoe 369, doy 306, doe 135080, and 584388+135080-719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The month index counts from March, and (153*i+2)/5 gives the days before that month; e.g.
  // January is index 10 and gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: the yoe line removes leap days (every 1460, 36524 and 146096 days)
// before dividing by 365, and January and February move back into the following year.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point Time::ToSystem() const {
  // Saturate outside the representable range (the zero time among them).
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The -1 on kMaxSec leaves room for the added nanoseconds.
  if (sec_ < -kMaxSec) return std::chrono::system_clock::time_point::min();
  if (sec_ > kMaxSec) return std::chrono::system_clock::time_point::max();
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)));
}

// FromUnix carries the nanosecond sum into the seconds, so a Duration of either sign stays
// normalised.
Time Time::Add(Duration d) const { return FromUnix(sec_, static_cast<int64_t>(nsec_) + d.count()); }

Duration Time::Sub(Time o) const {
  // Differences beyond ~292 years saturate, as callers only compare them.
  const __int128 a = static_cast<__int128>(sec_) * 1000000000 + nsec_;
  const __int128 b = static_cast<__int128>(o.sec_) * 1000000000 + o.nsec_;
  const __int128 diff = a - b;
  if (diff > std::numeric_limits<int64_t>::max()) return Duration::max();
  if (diff < std::numeric_limits<int64_t>::min()) return Duration::min();
  return Duration(static_cast<int64_t>(diff));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  const __int128 n = static_cast<__int128>(sec_) * 1000000000 + nsec_;
  // % truncates towards zero, so a negative remainder is moved up by d to round towards the past;
  // -1 ns with d = 1 s gives r = 999999999 and t = -1 s.
  __int128 r = n % d.count();
  if (r < 0) r += d.count();
  const __int128 t = n - r;
  return FromUnix(static_cast<int64_t>(t / 1000000000), static_cast<int64_t>(t % 1000000000));
}

namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int32_t nsec;
  int offset;  // seconds east of UTC
};

// The offset in force at that instant, so daylight saving is included; 0 when localtime_r fails.
int LocalOffset(int64_t unix) {
  time_t tt = static_cast<time_t>(unix);
  struct tm tmv {};
  if (localtime_r(&tt, &tmv) == nullptr) return 0;
  return static_cast<int>(tmv.tm_gmtoff);
}

Civil ToCivil(Time t, bool local) {
  Civil c{};
  c.offset = local ? LocalOffset(t.Unix()) : 0;
  int64_t s = t.Unix() + c.offset;
  // Floor division: s = -1 gives day -1 and rem 86399, which is 1969-12-31 23:59:59.
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  int64_t rem = s - days * 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  c.nsec = t.Nanos();
  return c;
}

// A zero offset becomes "Z"; otherwise ±hh:mm, e.g. -19800 gives "-05:30".
std::string OffsetText(int off, bool zulu) {
  if (off == 0 && zulu) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
}

std::string Format(Time t, bool local, bool frac) {
  Civil c = ToCivil(t, local);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  // Nine digits with the trailing zeros dropped: 500000000 ns becomes ".5".
  if (frac && c.nsec != 0) {
    std::string f = fmt::format("{:09d}", c.nsec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += OffsetText(c.offset, true);
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Shared parser: "YYYY-MM-DD?HH:MM:SS[.frac][zone]" where ? is 'T' or ' '.
// strict: RFC 3339 (T separator, zone required, zone with colon).
std::optional<Time> ParseGeneric(std::string_view s, bool strict) {
  int64_t y, mo, d, h, mi, se;
  // Digits checks its own bounds, and the size test runs before s[4] is read, so short input is
  // refused.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' || !Digits(s, 8, 2, d))
    return std::nullopt;
  char sep = s[10];
  if (strict ? (sep != 'T' && sep != 't') : (sep != 'T' && sep != ' ' && sep != 't')) return std::nullopt;
  if (!Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February passes the table with 29 days; the next line refuses it outside leap years, e.g.
  // 1900-02-29.
  if (d > kDays[mo - 1]) return std::nullopt;
  if (mo == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return std::nullopt;
  size_t pos = 19;
  int64_t nsec = 0;
  // A comma also serves as the decimal mark, and digits past the ninth are read but add nothing
  // once scale reaches 0.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  // Lenient parsing reads a time without a zone as UTC.
  if (pos == s.size()) {
    if (strict) return std::nullopt;
  } else if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh = 0, om = 0;
    if (!Digits(s, pos, 2, oh)) return std::nullopt;
    pos += 2;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!Digits(s, pos, 2, om)) return std::nullopt;
      pos += 2;
    } else if (!strict && pos + 2 <= s.size() && Digits(s, pos, 2, om)) {
      pos += 2;
    } else if (strict) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = sign * static_cast<int>(oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted to reach UTC, so 10:00+02:00 is 08:00 UTC.
  int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time::FromUnix(sec, nsec);
}

}  // namespace

std::string FormatRFC3339Nano(Time t, bool local) { return Format(t, local, true); }
std::string FormatRFC3339(Time t, bool local) { return Format(t, local, false); }
std::optional<Time> ParseRFC3339(std::string_view s) { return ParseGeneric(s, true); }

// Nine fraction digits and a fixed +00:00 keep every field at one width.
std::string FormatSortable(Time t) {
  Civil c = ToCivil(t, false);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:09d}+00:00", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.nsec);
}

std::optional<Time> ParseTimestamp(std::string_view s) { return ParseGeneric(s, false); }

std::string FormatLogStamp(Time t) {
  Civil c = ToCivil(t, true);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

namespace {
// Writes v/10^prec with trailing zeros (and a bare point) removed.
std::string FracText(uint64_t v, int prec) {
  // p is 10^prec; v = 1503000 with prec 6 gives "1" and the fraction 503000, trimmed to "1.503".
  uint64_t p = 1;
  for (int i = 0; i < prec; ++i) p *= 10;
  std::string out = std::to_string(v / p);
  uint64_t frac = v % p;
  if (frac != 0) {
    std::string f = fmt::format("{:0{}d}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating n+1 stays inside int64 even for its minimum, and the magnitude then fits uint64.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps an integer part.
    if (u < 1000)
      out = std::to_string(u) + "ns";
    else if (u < 1000000)
      out = FracText(u, 3) + "µs";
    else
      out = FracText(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    // Once a larger unit appears, the smaller units are still printed when they are zero: 600 s
    // gives "10m0s" and 3723 s gives "1h2m3s". Hours are not split into days.
    std::string sec = FracText(s * 1000000000ULL + frac, 9) + "s";
    if (h > 0)
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m > 0)
      out = std::to_string(m) + "m" + sec;
    else
      out = sec;
  }
  return neg ? "-" + out : out;
}

}  // namespace korvel
