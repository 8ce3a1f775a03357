#include "pkg/relay/limiter.h"

#include <gtest/gtest.h>

namespace korvel::relay {
namespace {

using namespace std::chrono_literals;

TEST(AttemptLimiter, BurstRefillAndSweep) {
  Time now = Time::FromUnix(1000);
  attemptLimiter lim(30, 1, [&] { return now; });
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(lim.Allow("a")) << i;
  EXPECT_FALSE(lim.Allow("a"));
  EXPECT_TRUE(lim.Allow("b"));  // keys are independent
  now = now.Add(1s);
  EXPECT_TRUE(lim.Allow("a"));
  EXPECT_FALSE(lim.Allow("a"));
  now = now.Add(500ms);
  EXPECT_FALSE(lim.Allow("a"));  // half a token is not enough
  now = now.Add(500ms);
  EXPECT_TRUE(lim.Allow("a"));

  // Idle for exactly 10 minutes survives a sweep; a nanosecond more does not.
  now = now.Add(10min);
  EXPECT_TRUE(lim.Allow("c"));  // sweeps: a and b are idle for 10 min (b longer)
  EXPECT_EQ(lim.Size(), 2u);    // a (exactly 10 min) and c
  now = now.Add(10min).Add(1ns);
  EXPECT_TRUE(lim.Allow("d"));
  EXPECT_EQ(lim.Size(), 1u);
}

TEST(AttemptLimiter, BurstBelowOneRefusesEverything) {
  attemptLimiter lim(0.5, 1);
  EXPECT_FALSE(lim.Allow("x"));
}

TEST(LimiterKey, Forms) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "unknown"},
      {"192.0.2.7:5555", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:5555", "192.0.2.7"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]:1", "2001:db8:1:2::/64"},
      {"[fe80::1%eth0]:1", "fe80::/64"},
      {"[::1]:80", "::/64"},
      {"some-host:99", "some-host"},
      {"pipe", "pipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(limiterKey(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korvel::relay
