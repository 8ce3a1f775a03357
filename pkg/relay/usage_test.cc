/*
 * Tests Metrics with a fixed clock under the UTC fixture. They check that a month roll keeps only
 * meshes with connected clients and resets them in place. They check that the node and mesh caps
 * send overflow to the untracked counts and the overflow account. They also check that snapshot
 * merges live usage and sorts its reports.
 */
#include "pkg/relay/usage.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/relay/utc_test_fixture.h"

namespace korvel::relay {
namespace {

class UsageTest : public UtcTest {};

TEST_F(UsageTest, MonthRollKeepsOnlyConnectedMeshes) {
  // This is one second before the February boundary, so the later reassignment of now crosses it.
  Time now = At(2025, 1, 31, 23, 59, 59);
  Metrics m([&] { return now; });
  auto live = m.acquireMesh("live");
  auto gone = m.acquireMesh("gone");
  live->bytesSent = 100;
  live->overQuotaLogged = true;
  gone->bytesSent = 50;
  // After this release the count is 0, so the roll below drops this account.
  m.releaseMesh(gone);
  m.recordNodeUsage("gone", "k1", NodeUsage{1, 2, 3, 4, 5});
  m.recordNodeUsage("gone", "k2", NodeUsage{});  // nothing moved: nothing recorded
  auto s = m.snapshot({}, 0, 0);
  EXPECT_EQ(s.NodesTracked, 1);
  // Both meshes are still listed, because releasing does not remove an account within the month.
  EXPECT_EQ(s.MeshesTracked, 2);
  EXPECT_FALSE(m.rollPeriod());

  now = At(2025, 2, 1);
  // acquireMesh rolls first, so the rollPeriod call after it finds nothing left to do and returns
  // false.
  auto other = m.acquireMesh("third");  // the first operation of the month rolls
  EXPECT_FALSE(m.rollPeriod());
  s = m.snapshot({}, 0, 0);
  EXPECT_EQ(s.PeriodStart, At(2025, 2, 1));
  EXPECT_EQ(s.NodesTracked, 0);
  ASSERT_EQ(s.Meshes.size(), 2u);
  for (const auto& r : s.Meshes) EXPECT_NE(r.MeshID, "gone");
  EXPECT_EQ(live->bytesSent.load(), 0u);  // the account the client holds was reset in place
  EXPECT_FALSE(live->overQuotaLogged.load());
  EXPECT_EQ(live->clients.load(), 1);
  EXPECT_EQ(m.acquireMesh("live"), live);
  (void)other;
}

TEST_F(UsageTest, BoundedTablesAndOverflowAccount) {
  Time now = At(2025, 5, 10);
  // The caps are 3 nodes and 2 named meshes. a and b fill the mesh table, so c, d and the second c
  // all map to the overflow account.
  Metrics m([&] { return now; }, /*maxNodes=*/3, /*maxMeshes=*/2);
  auto a = m.acquireMesh("a");
  auto b = m.acquireMesh("b");
  auto c = m.acquireMesh("c");
  auto d = m.acquireMesh("d");
  auto c2 = m.acquireMesh("c");
  EXPECT_EQ(c->id, "(untracked)");
  EXPECT_EQ(c, d);
  EXPECT_EQ(c, c2);
  EXPECT_EQ(c->clients.load(), 3);
  for (int i = 0; i < 3; ++i) m.recordNodeUsage("a", "k" + std::to_string(i), NodeUsage{10, 0, 0, 0, 0});
  m.recordNodeUsage("a", "k-new", NodeUsage{10, 0, 0, 0, 0});  // table full: lost
  m.recordNodeUsage("a", "k0", NodeUsage{5, 0, 0, 0, 0});      // known: still added
  c->bytesSent = 1000;
  auto s = m.snapshot({}, 0, 1000);
  EXPECT_EQ(s.MeshesUntracked, 3u);  // once per acquisition
  EXPECT_EQ(s.MeshesTracked, 3);     // two named plus the overflow account
  EXPECT_EQ(s.NodesUntracked, 1u);
  EXPECT_EQ(s.NodesTracked, 3);
  // This is 10 + 10 + 10 for k0 to k2, plus 5 more on k0. The refused k-new write is not counted.
  EXPECT_EQ(s.PeriodBytesSent, 35u);
  ASSERT_EQ(s.Meshes[0].MeshID, "(untracked)");
  // 1000 bytes sent against a quota of 1000 is over quota, and the largest sender sorts first.
  EXPECT_TRUE(s.Meshes[0].OverQuota);
  EXPECT_EQ(s.Nodes[0].NodeKey, "k0");
  EXPECT_EQ(s.Nodes[0].Usage.BytesSent, 15u);
}

TEST_F(UsageTest, SnapshotMergesLiveUsageAndSorts) {
  Metrics m([] { return At(2025, 6, 2); });
  m.recordNodeUsage("m2", "x", NodeUsage{5, 5, 1, 1, 0});
  m.recordNodeUsage("m1", "y", NodeUsage{5, 5, 1, 1, 0});
  m.recordNodeUsage("m1", "a", NodeUsage{1, 0, 0, 0, 0});
  LiveUsage live;
  live[{"m1", "a"}] = NodeUsage{20, 0, 2, 0, 0};
  live[{"m3", "z"}] = NodeUsage{0, 10, 0, 1, 0};
  auto s = m.snapshot(live, 2, 0);
  ASSERT_EQ(s.Nodes.size(), 4u);
  EXPECT_EQ(s.Nodes[0].NodeKey, "a");
  // 1 stored plus 20 live on the same key gives 21.
  EXPECT_EQ(s.Nodes[0].Usage.BytesSent, 21u);
  EXPECT_TRUE(s.Nodes[0].Live);
  // Equal totals: mesh ID, then node key.
  EXPECT_EQ(s.Nodes[1].MeshID, "m1");
  EXPECT_EQ(s.Nodes[2].MeshID, "m2");
  EXPECT_FALSE(s.Nodes[1].Live);
  EXPECT_EQ(s.Nodes[3].NodeKey, "z");
  EXPECT_EQ(s.ClientsConnected, 2);
  // Sent is 5 + 5 + 21. Received is 5 + 5 + 10, where the 10 comes from the live-only key.
  EXPECT_EQ(s.PeriodBytesSent, 31u);
  EXPECT_EQ(s.PeriodBytesReceived, 20u);
}

}  // namespace
}  // namespace korvel::relay
