/*
 * Checks month starts at a fixed offset and in a zone with daylight time, where the UTC hour of
 * midnight on the 1st moves between March and April.
 */
#include "pkg/relay/month.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "pkg/relay/utc_test_fixture.h"

namespace korvel::relay {
namespace {

class MonthTest : public UtcTest {};

TEST_F(MonthTest, StartOfMonthInZones) {
  EXPECT_EQ(startOfMonth(At(2025, 3, 31, 23, 59, 59)), At(2025, 3, 1));
  EXPECT_EQ(startOfMonthAt(At(2025, 3, 31, 23, 0, 0), 2 * 3600), At(2025, 3, 31, 22, 0, 0));  // April 1st at +02:00
  EXPECT_EQ(MonthTextAt(At(2025, 3, 31, 23, 0, 0), 2 * 3600), "2025-04");
  // tzset makes localtime_r and mktime pick up the new TZ for the two lines that follow.
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(startOfMonth(At(2025, 4, 15)), At(2025, 4, 1, 4));  // EDT
  EXPECT_EQ(startOfMonth(At(2025, 3, 15)), At(2025, 3, 1, 5));  // EST, before the switch
}

}  // namespace
}  // namespace korvel::relay
