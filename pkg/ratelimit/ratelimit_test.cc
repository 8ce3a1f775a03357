/*
 * Tests of RateLimiter run against a FakeClock whose time each test moves by hand, so refill, the
 * idle sweep and a clock stepping back are checked at exact instants. Each test builds a limiter
 * from the fake clock's function, calls Allow and Size between clock moves, and asserts the
 * outcome.
 */
#include "pkg/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  Time now = Time::FromUnix(1700000000);
  RateLimiter::Clock fn() {
    // The lambda captures this, so the FakeClock must outlive the limiter, and each change to now
    // is seen by the next Allow.
    return [this] { return now; };
  }
};

TEST(RateLimiter, BurstThenRefillAtTheRate) {
  FakeClock clock;
  RateLimiter rl(10, 20.0 / 60.0, clock.fn());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rl.Allow("a")) << i;
  EXPECT_FALSE(rl.Allow("a"));
  EXPECT_TRUE(rl.Allow("b")) << "keys are independent";
  // The rate 20/60 is one token every 3 s; after 2999 ms the bucket holds about 0.9997 tokens and
  // is refused.
  clock.now = clock.now.Add(2999ms);
  EXPECT_FALSE(rl.Allow("a"));
  // The refused call above kept the tokens it added and moved lastSeen, so 1 ms more brings the
  // bucket to one token.
  clock.now = clock.now.Add(1ms);
  EXPECT_TRUE(rl.Allow("a")) << "one token 3 s after the bucket was emptied";
  EXPECT_FALSE(rl.Allow("a"));
}

TEST(RateLimiter, BurstBelowOneRefusesEverything) {
  FakeClock clock;
  // A new bucket starts at the burst and refill is capped there, so with 0.5 it never reaches the
  // one token Allow needs.
  RateLimiter rl(0.5, 100, clock.fn());
  EXPECT_FALSE(rl.Allow("x"));
  clock.now = clock.now.Add(1h);
  EXPECT_FALSE(rl.Allow("x"));
}

TEST(RateLimiter, ZeroRateNeverRefillsUntilSwept) {
  FakeClock clock;
  RateLimiter rl(2, 0, clock.fn());
  EXPECT_TRUE(rl.Allow("k"));
  EXPECT_TRUE(rl.Allow("k"));
  clock.now = clock.now.Add(9min);
  EXPECT_FALSE(rl.Allow("k")) << "a refused attempt refreshes lastSeen";
  clock.now = clock.now.Add(10min);
  // Idle time is compared with a strict greater-than, so exactly kIdleAge since the refused call
  // at 9 min keeps the bucket.
  EXPECT_FALSE(rl.Allow("k")) << "idle exactly 10 minutes survives";
  clock.now = clock.now.Add(10min + 1ns);
  EXPECT_TRUE(rl.Allow("k")) << "idle longer than 10 minutes: swept, full bucket again";
}

TEST(RateLimiter, SweepDropsIdleBucketsOnlyEveryTenMinutes) {
  FakeClock clock;
  RateLimiter rl(1, 1, clock.fn());
  rl.Allow("a");
  clock.now = clock.now.Add(5min);
  rl.Allow("b");
  EXPECT_EQ(rl.Size(), 2u);
  clock.now = clock.now.Add(5min + 1ns);  // a idle 10m+1ns, but last sweep was 10m+1ns ago only now
  rl.Allow("c");
  EXPECT_EQ(rl.Size(), 2u) << "a swept, b and c kept";
}

// An NTP step backwards must not lock clients out until the clock catches
// up, nor stop the sweeps.
TEST(RateLimiter, AClockSteppingBackDrainsNoBucketAndSweepsGoOn) {
  FakeClock clock;
  RateLimiter rl(2, 1.0 / 60, clock.fn());
  EXPECT_TRUE(rl.Allow("a"));
  // Allow clamps the negative elapsed time to zero and moves lastSweep_ back to this reading.
  clock.now = clock.now.Add(-1h);
  EXPECT_TRUE(rl.Allow("a")) << "the token left is still there";
  EXPECT_FALSE(rl.Allow("a"));
  // At 1/60 token per second, 60 s refills exactly one token.
  clock.now = clock.now.Add(60s);
  EXPECT_TRUE(rl.Allow("a")) << "refilled at the rate, counted from the new reading";
  // The sweep interval counts from the stepped-back reading, so this sweep runs, and a, last seen
  // 10 min 1 s ago, is dropped.
  clock.now = clock.now.Add(10min + 1s);
  rl.Allow("b");
  EXPECT_EQ(rl.Size(), 1u) << "a swept ten minutes after the step";
}

}  // namespace
}  // namespace korvel
