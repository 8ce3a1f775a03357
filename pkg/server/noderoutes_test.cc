/*
 * Checks route approval against a migrated test database: approvals are stored in advertised
 * order, refused requests leave the column untouched, a route that is no longer advertised loses
 * its approval with one audit event, and concurrent approvals neither lose updates on one node nor
 * admit overlapping grants on two nodes. Approved reads the table directly, so the checks see what
 * was written and not only the returned record.
 */
#include "pkg/server/noderoutes.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/db/record.h"
#include "pkg/db/testing.h"

namespace korvel::server {
namespace {

class Routes : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Base setup may have skipped the test or failed fatally; returning here keeps MigrateAll from
    // running in either case.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(MigrateAll(*db_));
  }
  // ID and PubKey get the same value, and the hostname is "host-" plus the id, which is where
  // "host-b" in the overlap message comes from; an empty appr stores no approvals.
  void AddNode(const std::string& id, const std::string& mesh, const std::string& adv, const std::string& appr = "") {
    NodeModel n;
    n.ID = n.PubKey = id;
    n.MeshID = mesh;
    n.Hostname = "host-" + id;
    n.AdvertisedRoutes = adv;
    n.ApprovedRoutes = appr;
    ASSERT_TRUE(db::Insert(*db_, n));
  }
  std::string Approved(const std::string& id) {
    return db_->QueryRow("SELECT approved_routes FROM node_models WHERE id = ?", {id})->Text(0);
  }
};

TEST_P(Routes, ApprovalKeepsAdvertisedOrderAndRejectionEmpties) {
  AddNode("a", "m", "10.0.1.0/24,10.0.2.0/24");
  auto r = ApproveRoutes(*db_, "m", "a", {"10.0.2.0/24"});
  ASSERT_TRUE(r) << r.error().message();
  r = ApproveRoutes(*db_, "m", "a", {"10.0.1.0/24", "10.0.2.0/24"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ApprovedRoutes, "10.0.1.0/24,10.0.2.0/24");
  EXPECT_EQ(Approved("a"), "10.0.1.0/24,10.0.2.0/24");
  // Rejecting both routes empties the column, and rejecting a route that is no longer approved
  // still succeeds.
  ASSERT_TRUE(RejectRoutes(*db_, "m", "a", {"10.0.1.0/24", "10.0.2.0/24"}));
  EXPECT_EQ(Approved("a"), "");
  EXPECT_TRUE(RejectRoutes(*db_, "m", "a", {"10.0.1.0/24"})) << "rejecting an unapproved route changes nothing";
}

TEST_P(Routes, Refusals) {
  AddNode("a", "m", "10.0.0.0/16,192.168.0.0/24");
  AddNode("b", "m", "10.0.0.0/24", "10.0.0.0/24");
  AddNode("c", "other", "10.0.0.0/16");
  struct Case {
    std::string node, mesh;
    std::vector<std::string> routes;
    std::string err;
  } cases[] = {
      {"a", "m", {}, "no routes given"},
      {"a", "m", {"172.16.0.0/12"}, "route is not advertised by this node: 172.16.0.0/12"},
      {"a",
       "m",
       {"10.0.0.0/16"},
       "route overlaps one approved for another node: 10.0.0.0/16 is approved for host-b as 10.0.0.0/24"},
      {"a", "m", {"10.0.0.1/16"}, "route \"10.0.0.1/16\" has host bits set; did you mean 10.0.0.0/16?"},
      {"a", "other", {"10.0.0.0/16"}, "record not found"},
  };
  // Every case must fail with exactly the listed message; the last one looks up node a in a mesh
  // it does not belong to.
  for (const auto& c : cases) {
    auto r = ApproveRoutes(*db_, c.mesh, c.node, c.routes);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // b's grant in mesh m does not block c, so the overlap check only compares nodes of one mesh.
  EXPECT_TRUE(ApproveRoutes(*db_, "other", "c", {"10.0.0.0/16"})) << "another mesh does not overlap";
  EXPECT_EQ(Approved("a"), "") << "refused changes leave the column alone";
}

TEST_P(Routes, ReregistrationWithdrawsApprovalsWithAudit) {
  AuditLog audit(db_);
  NodeModel n;
  n.ID = "a";
  n.MeshID = "m";
  n.AdvertisedRoutes = "10.0.1.0/24,10.0.2.0/24";
  n.ApprovedRoutes = "10.0.1.0/24,10.0.2.0/24";
  ASSERT_TRUE(applyAdvertisedRoutes(*db_, CallContext{}, n, *routes::Validate({"10.0.2.0/24"})));
  EXPECT_EQ(n.AdvertisedRoutes, "10.0.2.0/24");
  EXPECT_EQ(n.ApprovedRoutes, "10.0.2.0/24");
  auto ev = audit.Recent("m", 10);
  ASSERT_EQ(ev->size(), 1u);
  EXPECT_EQ((*ev)[0].Action, "node.routes_withdrawn");
  EXPECT_EQ((*ev)[0].Detail, "no longer advertised: 10.0.1.0/24");
  EXPECT_EQ((*ev)[0].Actor, "a");
  // The same advertisement again has nothing to withdraw, so no second event is written.
  ASSERT_TRUE(applyAdvertisedRoutes(*db_, CallContext{}, n, *routes::Validate({"10.0.2.0/24"})));
  EXPECT_EQ(audit.Recent("m", 10)->size(), 1u) << "nothing withdrawn, nothing recorded";
}

TEST_P(Routes, ConcurrentApprovalsOnOneNodeAllLand) {
  std::vector<std::string> adv;
  for (int i = 0; i < 6; ++i) adv.push_back("10.0." + std::to_string(i) + ".0/24");
  std::string joined;
  for (auto& a : adv) joined += (joined.empty() ? "" : ",") + a;
  AddNode("a", "m", joined);
  std::vector<std::thread> threads;
  std::atomic<int> conflicts{0};
  for (int i = 0; i < 6; ++i) {
    // i is captured by value so that each thread approves its own route; any failed attempt must
    // be the concurrent-change error.
    threads.emplace_back([&, i] {
      // Retry the rare "changed concurrently" the way an administrator would.
      for (int tries = 0; tries < 20; ++tries) {
        auto r = ApproveRoutes(*db_, "m", "a", {adv[static_cast<size_t>(i)]});
        if (r) return;
        EXPECT_NE(r.error().message().find("changed concurrently; retry"), std::string::npos) << r.error().message();
        ++conflicts;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Equality with the full advertised list shows that no thread's approval overwrote another's.
  EXPECT_EQ(Approved("a"), joined) << "no approval lost (conflicts retried: " << conflicts.load() << ")";
}

// The overlap check reads other nodes' grants: two nodes approved for
// overlapping routes at the same moment must not both pass it.
TEST_P(Routes, ConcurrentOverlappingApprovalsForTwoNodesAdmitOne) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string net = "10." + std::to_string(round + 1) + ".0.0";
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    AddNode(a, "m", net + "/16");
    AddNode(b, "m", net + "/24");
    Result<NodeModel> ra = Fail("not run"), rb = Fail("not run");
    std::thread ta([&] { ra = ApproveRoutes(*db_, "m", a, {net + "/16"}); });
    std::thread tb([&] { rb = ApproveRoutes(*db_, "m", b, {net + "/24"}); });
    ta.join();
    tb.join();
    // Exactly one of the two may succeed; the loser must be refused for overlap, and only the
    // winner's column may hold a route.
    ASSERT_NE(static_cast<bool>(ra), static_cast<bool>(rb)) << (ra ? "" : ra.error().message()) << " / " << (rb ? "" : rb.error().message());
    const Error& refused = ra ? rb.error() : ra.error();
    EXPECT_TRUE(refused.Is(routes::ErrRouteOverlapsApproved)) << refused.message();
    EXPECT_TRUE(Approved(a).empty() != Approved(b).empty());
  }
}

KORVEL_DB_TEST_SUITE(Routes);

}  // namespace
}  // namespace korvel::server
