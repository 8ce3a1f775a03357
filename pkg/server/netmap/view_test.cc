// Netmaps from a snapshot: the time window a shared view covers, and that a
// netmap built from the shared view equals the node's own compilation.
#include "pkg/server/netmap/view.h"

#include <gtest/gtest.h>

#include "pkg/server/status.h"

namespace korvel::server::netmap {
namespace {

using std::chrono::hours;

const Time kT0 = Time::FromUnix(1'800'000'000);

NodeModel Node(std::string id, std::string ip, bool approved = true, std::optional<Time> expiry = std::nullopt,
               std::string user = "alice@example.com", std::string tags = "") {
  NodeModel n;
  n.ID = n.PubKey = std::move(id);
  n.MeshID = "m";
  n.IPAddress = std::move(ip);
  n.Approved = approved;
  n.KeyExpiry = expiry;
  n.User = std::move(user);
  n.Tags = std::move(tags);
  return n;
}

std::shared_ptr<Snapshot> Snap(std::vector<NodeModel> nodes, const char* policy = nullptr) {
  auto s = std::make_shared<Snapshot>();
  s->nodes = std::move(nodes);
  if (policy) {
    auto p = acl::ParsePolicy(policy);
    EXPECT_TRUE(p) << p.error().message();
    s->policy = std::optional<acl::Policy>(*p);
  } else {
    s->policy = std::optional<acl::Policy>();
  }
  return s;
}

std::vector<std::string> PeerIDs(const Netmap& nm) {
  std::vector<std::string> out;
  for (const NodeModel* p : nm.peers) out.push_back(p->ID);
  return out;
}

// A fresh snapshot of the same nodes has no view yet, so the first Build on
// it makes one at `now`.
Netmap MustBuild(const std::shared_ptr<Snapshot>& s, const std::string& id, Time now) {
  auto nm = Build(s, id, now);
  EXPECT_TRUE(nm) << nm.error().message();
  return nm ? *nm : Netmap{};
}

TEST(Eligible, ApprovedAndKeyNotExpired) {
  EXPECT_TRUE(Eligible(Node("a", "100.64.0.1"), kT0));
  EXPECT_FALSE(Eligible(Node("a", "100.64.0.1", false), kT0));
  EXPECT_TRUE(Eligible(Node("a", "100.64.0.1", true, kT0.Add(hours(1))), kT0));
  EXPECT_FALSE(Eligible(Node("a", "100.64.0.1", true, kT0), kT0)) << "a key expires at its expiry time";
}

TEST(MeshView, CoversFromItsTimeUntilTheFirstEligibleKeyExpires) {
  auto s = Snap({Node("a", "100.64.0.1", true, kT0.Add(hours(5))), Node("b", "100.64.0.2", true, kT0.Add(hours(2))),
                 Node("c", "100.64.0.3", true, kT0.Add(-hours(1))),    // expired already: does not bound
                 Node("d", "100.64.0.4", false, kT0.Add(hours(1)))});  // not eligible: does not bound
  auto v = MeshView::Make(*s, kT0);
  ASSERT_TRUE(v->until);
  EXPECT_EQ(*v->until, kT0.Add(hours(2)));
  EXPECT_FALSE(v->Covers(kT0.Add(-hours(1))));
  EXPECT_TRUE(v->Covers(kT0));
  EXPECT_TRUE(v->Covers(kT0.Add(hours(2)).Add(-std::chrono::nanoseconds(1))));
  EXPECT_FALSE(v->Covers(kT0.Add(hours(2))));
  EXPECT_EQ(v->eligible.size(), 2u);

  auto never = MeshView::Make(*Snap({Node("a", "100.64.0.1")}), kT0);
  EXPECT_FALSE(never->until);
  EXPECT_TRUE(never->Covers(kT0.Add(hours(24 * 365))));
}

// After a peer's key expires, a build on the old snapshot must not use the
// view (which still counts that peer) but give what a fresh view would.
TEST(Build, OutsideTheViewsWindowTheNetmapIsTheNodesOwn) {
  const char* policy = R"({"acls":[{"action":"accept","src":["alice@example.com"],"dst":["*:22"]}]})";
  std::vector<NodeModel> nodes = {Node("a", "100.64.0.1"), Node("b", "100.64.0.2", true, kT0.Add(hours(1))),
                                  Node("c", "100.64.0.3")};
  for (const char* p : {policy, static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(p ? "with policy" : "without policy");
    auto shared = Snap(nodes, p);
    auto before = MustBuild(shared, "a", kT0);  // makes the view at kT0
    EXPECT_EQ(PeerIDs(before), (std::vector<std::string>{"b", "c"}));
    const Time later = kT0.Add(hours(2));
    ASSERT_FALSE(shared->view->Covers(later));
    auto after = MustBuild(shared, "a", later);
    auto fresh = MustBuild(Snap(nodes, p), "a", later);
    EXPECT_EQ(PeerIDs(after), (std::vector<std::string>{"c"}));
    EXPECT_EQ(PeerIDs(after), PeerIDs(fresh));
    EXPECT_EQ(after.rules, fresh.rules);
  }
}

// Every node's netmap from the shared view equals the one its own
// compilation gives (itself first), which GetNetmap used to build alone.
TEST(Build, SharedViewAndOwnCompilationAgreeForEveryNode) {
  const char* policy = R"({
    "groups": {"group:ops": ["bob@example.com"]},
    "tagOwners": {"tag:db": ["group:ops"]},
    "acls": [
      {"action": "accept", "src": ["group:ops"], "dst": ["tag:db:5432", "alice@example.com:22"]},
      {"action": "accept", "src": ["alice@example.com"], "dst": ["alice@example.com:*"]}
    ]})";
  std::vector<NodeModel> nodes = {Node("a1", "100.64.0.1"), Node("a2", "100.64.0.2"),
                                  Node("b1", "100.64.0.3", true, std::nullopt, "bob@example.com"),
                                  Node("db", "100.64.0.4", true, std::nullopt, "bob@example.com", "tag:db"),
                                  Node("p", "100.64.0.5", false)};
  auto shared = Snap(nodes, policy);
  for (const auto& self : nodes) {
    if (!self.Approved) continue;
    SCOPED_TRACE(self.ID);
    auto viaView = MustBuild(shared, self.ID, kT0);
    // A view made later than the build's time does not cover it, which
    // forces the node's own compilation.
    auto own = Snap(nodes, policy);
    std::call_once(own->viewOnce, [&] { own->view = MeshView::Make(*own, kT0.Add(hours(1))); });
    auto alone = MustBuild(own, self.ID, kT0);
    EXPECT_EQ(PeerIDs(viaView), PeerIDs(alone));
    EXPECT_EQ(viaView.rules, alone.rules);
  }
}

TEST(Build, RefusalsCarryTheirStatus) {
  struct Case {
    const char* name;
    std::vector<NodeModel> nodes;
    const char* policy;
    rpc::Code code;
    const char* message;
  } cases[] = {
      {"unknown node", {Node("x", "100.64.0.9")}, nullptr, rpc::Code::kNotFound, "node not found"},
      {"expired key", {Node("a", "100.64.0.1", true, kT0)}, nullptr, rpc::Code::kUnauthenticated, "node key expired"},
      {"pending approval", {Node("a", "100.64.0.1", false)}, nullptr, rpc::Code::kPermissionDenied, "pending approval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nm = Build(Snap(c.nodes, c.policy), "a", kT0);
    ASSERT_FALSE(nm);
    EXPECT_EQ(rpc::CodeOf(nm.error()), c.code);
    EXPECT_EQ(nm.error().message(), c.message);
  }
  auto broken = Snap({Node("a", "100.64.0.1")});
  broken->policy = Fail(Error("unexpected token"));
  auto nm = Build(broken, "a", kT0);
  ASSERT_FALSE(nm);
  EXPECT_EQ(rpc::CodeOf(nm.error()), rpc::Code::kFailedPrecondition);
  EXPECT_EQ(nm.error().message(), "ACL policy is not usable: unexpected token");
  auto unread = Snap({});
  unread->nodes = Fail(Error("database is locked"));
  nm = Build(unread, "a", kT0);
  ASSERT_FALSE(nm);
  EXPECT_EQ(rpc::CodeOf(nm.error()), rpc::Code::kInternal);
}

}  // namespace
}  // namespace korvel::server::netmap
