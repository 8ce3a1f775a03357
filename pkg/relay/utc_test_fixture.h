// For tests of calendar months, which are local time: the zone is pinned to
// UTC so the expectations are fixed, and instants are named by UTC date.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "pkg/base/time.h"

namespace korvel::relay {

class UtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static Time At(int64_t y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return Time::FromUnix(DaysFromCivil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss);
  }
};

}  // namespace korvel::relay
