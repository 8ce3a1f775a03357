/*
 * Checks visibility and inbound-rule filtering from start to finish. Most tests describe a few
 * nodes and compile a policy text against them. Then they ask visiblePeers who each node sees, and
 * inboundRules which rule destinations a node enforces. Helpers turn node lists into the
 * compiler's NodeInfo input, into names and into "a>b" pairs, and render prefixes as text so
 * expectations compare as strings. Two tests build PeerView values directly, and one writes its
 * FilterRule list by hand.
 */
#include <gtest/gtest.h>

#include "pkg/server/acl/acl.h"

namespace korvel::acl {
namespace {

std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

// Stands in for a node record: the same member names as the stored one.
struct Node {
  std::string Name;
  std::string IPAddress;
  std::string ApprovedRoutes;
  std::string User;
  std::string Tags;
};

std::vector<NodeInfo> Infos(const std::vector<Node>& nodes) {
  std::vector<NodeInfo> out;
  for (const auto& n : nodes) out.push_back(MakeNodeInfo(n.Name, n.IPAddress, n.User, n.Tags));
  return out;
}

std::vector<std::string> Names(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Name);
  return out;
}

std::vector<FilterRule> Compile(std::string_view doc, const std::vector<Node>& nodes) {
  auto p = ParsePolicy(doc);
  EXPECT_TRUE(p) << p.error().message();
  auto rules = CompilePolicy(*p, Infos(nodes));
  EXPECT_TRUE(rules) << rules.error().message();
  return **rules;
}

// Who sees whom, as "a>b" pairs, over every ordered pair of distinct nodes.
std::vector<std::string> SeenPairs(const std::vector<FilterRule>& rules, const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) {
    std::vector<Node> others;
    for (const auto& o : nodes)
      if (o.Name != n.Name) others.push_back(o);
    for (const auto& v : visiblePeers(rules, n, others)) out.push_back(n.Name + ">" + v.Name);
  }
  return out;
}

TEST(Visibility, TagToTagOnOnePort) {
  const std::vector<Node> nodes = {
      {"web1", "100.64.0.1", "", "a@x", "tag:web"},
      {"web2", "100.64.0.2", "", "a@x", "tag:web"},
      {"db", "100.64.0.3", "", "b@x", "tag:db"},
      {"other", "100.64.0.4", "", "c@x", ""},
  };
  // Only web to db on port 5432 is allowed, yet db sees both web nodes too. web1 and web2 share a
  // tag, but no rule has tag:web as a destination.
  auto rules = Compile(R"({"acls": [{"action": "accept", "src": ["tag:web"], "dst": ["tag:db:5432"]}]})", nodes);
  // Symmetric, port-blind; the two web nodes do not see each other.
  EXPECT_EQ(SeenPairs(rules, nodes), (std::vector<std::string>{"web1>db", "web2>db", "db>web1", "db>web2"}));

  // db is the only destination, so it alone gets the rule back, with its own /32 as destination.
  auto in = inboundRules(rules, PeerView(nodes[2]));
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(Texts(in[0].SrcCIDRs), (std::vector<std::string>{"100.64.0.1/32", "100.64.0.2/32"}));
  EXPECT_EQ(Texts(in[0].DstCIDRs), (std::vector<std::string>{"100.64.0.3/32"}));
  EXPECT_EQ(in[0].DstPorts, (std::vector<PortRange>{{5432, 5432}}));
  EXPECT_TRUE(inboundRules(rules, PeerView(nodes[0])).empty());
}

TEST(Visibility, ThroughApprovedRoutes) {
  const std::vector<Node> nodes = {
      {"router", "100.64.0.1", "192.168.1.0/24", "a@x", ""},
      {"laptop", "100.64.0.2", "", "b@x", ""},
      {"bystander", "100.64.0.3", "", "c@x", ""},
  };
  auto rules = Compile(R"({"acls": [
      {"action": "accept", "src": ["b@x"], "dst": ["192.168.1.5:22", "10.9.0.0/16:80"]}]})",
                       nodes);
  EXPECT_EQ(SeenPairs(rules, nodes), (std::vector<std::string>{"router>laptop", "laptop>router"}));

  auto in = inboundRules(rules, PeerView(nodes[0]));
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(Texts(in[0].DstCIDRs), (std::vector<std::string>{"192.168.1.5/32"}));
  EXPECT_EQ(in[0].DstPorts, (std::vector<PortRange>{{22, 22}}));
  EXPECT_TRUE(inboundRules(rules, PeerView(nodes[1])).empty());
}

TEST(Visibility, RouteToRouteDoesNotCount) {
  // Both sides only through routes: neither address is in any rule.
  const std::vector<Node> nodes = {
      {"r1", "100.64.0.1", "10.1.0.0/16", "a@x", ""},
      {"r2", "100.64.0.2", "10.2.0.0/16", "b@x", ""},
  };
  auto rules = Compile(R"({"acls": [{"action": "accept", "src": ["10.1.0.0/16"], "dst": ["10.2.0.0/16:*"]}]})", nodes);
  EXPECT_TRUE(SeenPairs(rules, nodes).empty());
  // ...but a route towards the other's address does.
  auto rules2 = Compile(R"({"acls": [{"action": "accept", "src": ["10.1.0.0/16"], "dst": ["100.64.0.2:*"]}]})", nodes);
  EXPECT_EQ(SeenPairs(rules2, nodes), (std::vector<std::string>{"r1>r2", "r2>r1"}));
}

TEST(Visibility, UnparsableAddresses) {
  const std::vector<Node> nodes = {
      {"new", "", "", "a@x", ""},
      {"broken", "not-an-ip", "", "a@x", ""},
      {"ok", "100.64.0.9", "", "a@x", ""},
  };
  // Even allow-all gives no pairs: new and broken have no parsable address, so they see nobody,
  // and ok has nobody left to see. The address-less node still gets an engaged but empty rule
  // list.
  auto rules = Compile(R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"]}]})", nodes);
  EXPECT_EQ(SeenPairs(rules, nodes), std::vector<std::string>{});
  auto none = inboundRules(Rules(rules), PeerView(nodes[0]));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(inboundRules(rules, PeerView(nodes[2])).size(), 1u);
}

TEST(Visibility, NoPolicyVersusEmptyPolicy) {
  const std::vector<Node> nodes = {
      {"a", "100.64.0.1", "", "a@x", ""}, {"b", "100.64.0.2", "", "b@x", ""}, {"c", "", "", "c@x", ""}};
  // Rules() means no policy: every candidate is visible, even c without an address, and
  // inboundRules gives nullopt instead of an empty list.
  std::vector<Node> others(nodes.begin() + 1, nodes.end());
  // No policy: everybody, and no rules at all.
  EXPECT_EQ(Names(visiblePeers(Rules(), nodes[0], others)), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(inboundRules(Rules(), PeerView(nodes[0])).has_value());
  // A policy that allows nothing: nobody, and an empty list of rules.
  auto empty = CompilePolicy(*ParsePolicy("{}"), Infos(nodes));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(visiblePeers(*empty, nodes[0], others).empty());
  auto in = inboundRules(*empty, PeerView(nodes[0]));
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(in->empty());
}

TEST(Visibility, IndicesKeepCandidateOrder) {
  auto rules = Compile(R"({"acls": [{"action": "accept", "src": ["100.64.0.1"], "dst": ["100.64.0.0/24:*"]}]})", {});
  std::vector<PeerView> peers = {{"100.64.0.9"}, {"100.64.1.1"}, {""}, {"100.64.0.3"}, {"100.64.0.9"}};
  EXPECT_EQ(visiblePeerIndices(rules, PeerView("100.64.0.1"), peers), (std::vector<size_t>{0, 3, 4}));
  // Nodes inside the destination block see the source, not each other.
  EXPECT_EQ(visiblePeerIndices(rules, PeerView("100.64.0.3"), peers), (std::vector<size_t>{}));
  std::vector<PeerView> withSource = {{"100.64.0.9"}, {"100.64.0.1"}};
  EXPECT_EQ(visiblePeerIndices(rules, PeerView("100.64.0.3"), withSource), (std::vector<size_t>{1}));
}

TEST(InboundRules, KeepsOnlyOwnDestinations) {
  auto P = [](std::string_view s) { return *Prefix::Parse(s); };
  std::vector<FilterRule> rules = {
      {{P("100.64.0.9/32")}, {P("100.64.0.1/32"), P("100.64.0.0/24"), P("100.64.0.2/32"), P("0.0.0.0/0")}, {{1, 2}}},
      {{P("100.64.0.9/32")}, {P("10.0.0.0/8"), P("172.16.0.0/12"), P("fd00::/8")}, {{3, 3}}},
      {{P("100.64.0.9/32")}, {P("100.64.0.2/32")}, {{4, 4}}},
  };
  auto in = inboundRules(rules, PeerView("100.64.0.1", "10.1.0.0/16,192.168.0.0/24"));
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(Texts(in[0].DstCIDRs), (std::vector<std::string>{"100.64.0.1/32", "100.64.0.0/24", "0.0.0.0/0"}));
  EXPECT_EQ(in[0].DstPorts, (std::vector<PortRange>{{1, 2}}));
  EXPECT_EQ(Texts(in[1].DstCIDRs), (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(in[1].SrcCIDRs, rules[1].SrcCIDRs);
  // A stored route that no longer passes the route rules is ignored.
  auto stale = inboundRules(rules, PeerView("100.64.0.1", "0.0.0.0/0"));
  ASSERT_EQ(stale.size(), 1u);
}

}  // namespace
}  // namespace korvel::acl
