/*
 * Works out accounting-month boundaries and "YYYY-MM" labels, either through the C library's local
 * zone or through pure day arithmetic at a fixed UTC offset; the local-zone functions fall back to
 * the fixed-offset ones when the C library calls fail.
 */
#include "pkg/relay/month.h"

#include <ctime>

#include <fmt/format.h>

namespace korvel::relay {

Time startOfMonth(Time t) {
  time_t tt = static_cast<time_t>(t.Unix());
  struct tm tmv {};
  if (localtime_r(&tt, &tmv) == nullptr) return startOfMonthAt(t, 0);
  tmv.tm_mday = 1;
  tmv.tm_hour = tmv.tm_min = tmv.tm_sec = 0;
  // -1 lets mktime pick standard or daylight time for the 1st itself, which can differ from t's.
  tmv.tm_isdst = -1;
  time_t start = mktime(&tmv);
  if (start == static_cast<time_t>(-1)) return startOfMonthAt(t, static_cast<int>(tmv.tm_gmtoff));
  return Time::FromUnix(start);
}

namespace {
void CivilAt(Time t, int offset, int64_t& y, unsigned& m, unsigned& d) {
  int64_t s = t.Unix() + offset;
  // Floor division, so times before 1970 land on the earlier day: s = -1 gives (-1 - 86399) /
  // 86400 = -1, 31 December 1969.
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  CivilFromDays(days, y, m, d);
}
}  // namespace

Time startOfMonthAt(Time t, int offsetSeconds) {
  int64_t y;
  unsigned m, d;
  CivilAt(t, offsetSeconds, y, m, d);
  // At +7200, 2025-03-31 23:00 UTC is local 1 April, so this returns April's day number times
  // 86400 minus 7200, which is 31 March 22:00 UTC.
  return Time::FromUnix(DaysFromCivil(y, m, 1) * 86400 - offsetSeconds);
}

std::string MonthTextAt(Time t, int offsetSeconds) {
  int64_t y;
  unsigned m, d;
  CivilAt(t, offsetSeconds, y, m, d);
  return fmt::format("{:04d}-{:02d}", y, m);
}

std::string MonthText(Time t) {
  time_t tt = static_cast<time_t>(t.Unix());
  struct tm tmv {};
  if (localtime_r(&tt, &tmv) == nullptr) return MonthTextAt(t, 0);
  // tm_year counts from 1900 and tm_mon from 0.
  return fmt::format("{:04d}-{:02d}", tmv.tm_year + 1900, tmv.tm_mon + 1);
}

}  // namespace korvel::relay
