// The netmap build budget: builds wait for room, and a write that never
// completes stops counting after its maximum age.
#include "pkg/server/netmap/budget.h"

#include <atomic>

#include <gtest/gtest.h>

namespace korvel::server::netmap {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; !flag.load() && waited < limit; waited += 10ms) std::this_thread::sleep_for(10ms);
  return flag.load();
}

TEST(Budget, BuildsWaitForRoomInOrder) {
  Budget b(/*maxBuilds=*/1, /*maxBytes=*/100, /*maxAge=*/1h);
  std::vector<int> started;
  b.Admit([&] { started.push_back(1); });
  b.Admit([&] { started.push_back(2); });  // one build at a time
  b.Admit([&] { started.push_back(3); });
  EXPECT_EQ(started, std::vector<int>({1}));
  auto t1 = b.Track(150);  // over the byte limit
  b.BuildEnded();
  EXPECT_EQ(started, std::vector<int>({1})) << "no room while 150 bytes wait for the transport";
  b.Written(t1);
  EXPECT_EQ(started, std::vector<int>({1, 2}));
  b.BuildEnded();
  EXPECT_EQ(started, std::vector<int>({1, 2, 3}));
  b.BuildEnded();
  EXPECT_EQ(b.Counted(), 0);
}

TEST(Budget, AStuckWriteStopsCountingAfterItsMaximumAge) {
  Budget b(/*maxBuilds=*/8, /*maxBytes=*/100, /*maxAge=*/200ms);
  std::atomic<bool> first{false}, second{false};
  b.Admit([&] { first = true; });
  ASSERT_TRUE(first);
  auto stuck = b.Track(1000);  // a client that never reads
  b.BuildEnded();
  b.Admit([&] { second = true; });
  EXPECT_FALSE(second) << "admitted while over the limit";
  // No write completes and nothing else happens: the claim ages out and
  // the waiting build starts by itself.
  EXPECT_TRUE(WaitFor(second, 5000ms));
  EXPECT_EQ(b.Counted(), 0);
  b.BuildEnded();
  // The late completion of the aged write is not subtracted twice.
  auto fresh = b.Track(60);
  b.Written(stuck);
  EXPECT_EQ(b.Counted(), 60);
  b.Written(fresh);
  EXPECT_EQ(b.Counted(), 0);
}

}  // namespace
}  // namespace korvel::server::netmap
