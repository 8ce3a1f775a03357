/*
 * Tests for the time helpers of pkg/base/time.h: how durations print, how the zero Time prints,
 * parses and compares, when RFC 3339 output shows fractions or local offsets, which texts each
 * parser accepts, and whether sortable text sorts like the times it encodes. Arithmetic is checked
 * too, including a subtraction whose result is too large to hold.
 */
#include "pkg/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(Duration, FormatsLikeOperatorsReadThem) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {10min, "10m0s"},
      {1503us, "1.503ms"},
      {1h + 2min + 3s, "1h2m3s"},
      {45s, "45s"},
      {1500ms, "1.5s"},
      {999ns, "999ns"},
      {1100ns, "1.1µs"},
      {-90s, "-1m30s"},
      {25h, "25h0m0s"},
      {Duration(1000000001), "1.000000001s"},
  };
  // The raw nanosecond count is streamed into a failure, so a mismatch shows the exact input and
  // not only the formatted text.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// The zero Time must print as year one in both forms, come back as zero after a round trip through
// sortable text, and compare earlier than the present.
TEST(Time, ZeroTimeIsYearOne) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(z), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatSortable(z), "0001-01-01 00:00:00.000000000+00:00");
  auto back = ParseTimestamp(FormatSortable(z));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsZero());
  EXPECT_LT(z, Time::Now());
}

TEST(Time, RFC3339FractionOnlyAsNeeded) {
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(1700000000, 0)), "2023-11-14T22:13:20Z");
  // A fraction appears only when nanoseconds are nonzero, with trailing zeros dropped: 500000000
  // prints as ".5".
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(1700000000, 500000000)), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(1700000000, 123456789)), "2023-11-14T22:13:20.123456789Z");
  // FormatRFC3339 drops the nanoseconds that FormatRFC3339Nano prints.
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(1700000000, 123456789)), "2023-11-14T22:13:20Z");
}

TEST(Time, LocalOffsetsAreWritten) {
  // TZ is process-wide and tzset makes the C library reread it; the last step puts UTC back so
  // later tests still format in UTC.
  setenv("TZ", "America/Bogota", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(1700000000, 0), true), "2023-11-14T17:13:20-05:00");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(1700000000, 0), true), "2023-11-15T03:43:20+05:30");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(Time, ParseAcceptsStorageAndWireForms) {
  struct Case {
    const char* text;
    int64_t sec;
    int32_t nsec;
  } ok[] = {
      {"2023-11-14T22:13:20Z", 1700000000, 0},
      {"2023-11-14T17:13:20.25-05:00", 1700000000, 250000000},
      {"2023-11-14 22:13:20.123456+00", 1700000000, 123456000},
      {"2023-11-14 22:13:20.123456789+00:00", 1700000000, 123456789},
      {"2023-11-14 22:13:20", 1700000000, 0},
  };
  for (const auto& c : ok) {
    auto t = ParseTimestamp(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->Unix(), c.sec) << c.text;
    EXPECT_EQ(t->Nanos(), c.nsec) << c.text;
  }
  // ParseRFC3339 must reject each of these: empty text, month 13, February 29 of a non-leap year,
  // a T form with no offset (which ParseTimestamp accepts in its space form), plain words and
  // bytes after the Z.
  for (const char* bad : {"", "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2023-11-14T22:13:20", "yesterday",
                          "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, SortableTextOrdersChronologically) {
  // a lies before the epoch with almost a full second of nanoseconds, so the order must hold
  // across negative seconds.
  Time a = Time::FromUnix(-5, 999999999), b = Time::FromUnix(1, 0), c = Time::FromUnix(1, 1),
       d = Time::FromUnix(253402300799, 0);
  EXPECT_LT(FormatSortable(Time()), FormatSortable(a));
  EXPECT_LT(FormatSortable(a), FormatSortable(b));
  EXPECT_LT(FormatSortable(b), FormatSortable(c));
  EXPECT_LT(FormatSortable(c), FormatSortable(d));
  EXPECT_EQ(*ParseTimestamp(FormatSortable(a)), a);
}

TEST(Time, ArithmeticAcrossTheZeroTime) {
  Time t = Time::FromUnix(100, 0);
  EXPECT_EQ(t.Add(-1500ms), Time::FromUnix(98, 500000000));
  // The gap back to year one is larger than Duration can hold, so Sub must return the maximum and
  // not a wrapped value.
  EXPECT_EQ(t.Sub(Time()), Duration::max()) << "saturates instead of overflowing";
  // Truncate rounds down to a multiple of 60s, so 130s plus 5ns becomes 120s.
  EXPECT_EQ(Time::FromUnix(130, 5).Truncate(60s), Time::FromUnix(120, 0));
}

}  // namespace
}  // namespace korvel
