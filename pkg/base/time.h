// Instants with nanosecond precision over the whole range that the system
// stores, including the "zero time" (0001-01-01 00:00:00 UTC) that several
// records use for "never". A plain 64-bit nanosecond count cannot reach year 1,
// so the instant is kept as seconds plus nanoseconds.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // Seconds from 1970-01-01 to 0001-01-01.
  static constexpr int64_t kZeroUnix = -62135596800;

  constexpr Time() : sec_(kZeroUnix), nsec_(0) {}
  static constexpr Time FromUnix(int64_t sec, int64_t nsec = 0) {
    Time t;
    sec += nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
      nsec += 1000000000;
      sec -= 1;
    }
    t.sec_ = sec;
    t.nsec_ = static_cast<int32_t>(nsec);
    return t;
  }
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  static Time Now();

  constexpr bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  constexpr int64_t Unix() const { return sec_; }
  constexpr int32_t Nanos() const { return nsec_; }
  std::chrono::system_clock::time_point ToSystem() const;

  Time Add(Duration d) const;
  Duration Sub(Time other) const;   // saturating
  Time Truncate(Duration d) const;  // towards the past, d > 0

  constexpr auto operator<=>(const Time&) const = default;
  constexpr bool operator==(const Time&) const = default;

 private:
  int64_t sec_;
  int32_t nsec_;
};

// "2006-01-02T15:04:05.999999999Z07:00": fraction only as needed.
std::string FormatRFC3339Nano(Time t, bool local = false);
// "2006-01-02T15:04:05Z07:00": whole seconds.
std::string FormatRFC3339(Time t, bool local = false);
// Parses both of the forms above (any offset); nullopt when malformed.
std::optional<Time> ParseRFC3339(std::string_view s);

// Fixed-width UTC text whose byte order is the chronological order:
// "YYYY-MM-DD HH:MM:SS.nnnnnnnnn+00:00". Used for storage.
std::string FormatSortable(Time t);
// Accepts the sortable form and the usual SQL timestamp texts
// ("YYYY-MM-DD HH:MM:SS[.f][Z|+hh[:mm]]", also with a "T").
std::optional<Time> ParseTimestamp(std::string_view s);

// Durations the way operators read them: 10m0s, 1.503ms, 1h2m3s, 45s, 0s.
std::string FormatDuration(Duration d);

// Local "YYYY/MM/DD HH:MM:SS" for log prefixes.
std::string FormatLogStamp(Time t);

// Days since 1970-01-01 for a civil date and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace korvel
