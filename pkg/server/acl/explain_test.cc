/*
 * Checks the explainer against real compilations. Each Fixture parses a policy and compiles one
 * SharedRules over a fixed six-node mesh. It then builds an Explainer from the same nodes in the
 * same order, as Make requires. At turns a node name into that node's first IP, or parses the text
 * as a bare address. The tests check the verdict and the allowing entry index, how identities
 * expand, how closest entries are ranked, the early exits, and the exact JSON and text output.
 */
#include "pkg/server/acl/explain.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/json/json.h"

namespace korvel::acl {
namespace {

// An empty tags string gives a node no tag, and an empty routes string gives it no approved
// routes.
struct NodeSpec {
  const char *name, *ip, *user, *tags, *routes;
};

// A small mesh with every kind of identity: tags, owners with several
// nodes, a subnet router.
const NodeSpec kNodes[] = {
    {"web1", "100.64.0.1", "alice@example.com", "tag:web", ""},
    {"web2", "100.64.0.2", "bob@example.com", "tag:web", ""},
    {"db1", "100.64.0.3", "carol@example.com", "tag:db", ""},
    {"laptop", "100.64.0.4", "alice@example.com", "", ""},
    {"router", "100.64.0.5", "ops@example.com", "tag:router", "192.168.1.0/24"},
    {"ci", "100.64.0.6", "ci@example.com", "tag:ci", ""},
};

// The policy compiled over the mesh exactly as the netmap engine does
// (one SharedRules over the node set), and its explainer.
struct Fixture {
  // Stays nullopt when doc is null or fails to parse. Make then takes the no-policy path.
  std::optional<Policy> policy;
  SharedRules rules;
  // Held by pointer because Explainer has no public default constructor. It stays null when Make
  // fails, which callers catch with ASSERT_TRUE(f.ex).
  std::unique_ptr<Explainer> ex;

  // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
  // returning void, and a constructor is not one.
  explicit Fixture(const char* doc) {
    std::vector<ExplainNode> nodes;
    std::vector<NodeInfo> infos;
    for (const auto& n : kNodes) {
      // Node ids are "id-" plus the name, which the JSON test expects as node_id.
      nodes.push_back({n.name, std::string("id-") + n.name, MakeNodeInfo(n.name, n.ip, n.user, n.tags), n.routes});
      infos.push_back(nodes.back().info);
    }
    if (doc) {
      auto p = ParsePolicy(doc);
      EXPECT_TRUE(p) << p.error().message();
      if (p) policy = *p;
    }
    // Compiled over the same infos vector, in the same order, as the nodes handed to Make, so rule
    // origins and node indices line up.
    auto r = SharedRules::Compile(policy, infos);
    EXPECT_TRUE(r) << r.error().message();
    if (r) rules = std::move(*r);
    // rules is passed by address and must outlive ex. rules is declared before ex, so it is
    // destroyed after it.
    auto e = Explainer::Make(policy, &rules, nodes);
    EXPECT_TRUE(e) << e.error().message();
    if (e) ex = std::make_unique<Explainer>(std::move(*e));
  }

  // A name matching a node fills id, node index and that node's first IP. Any other text is parsed
  // as an address, with no id and no node.
  Endpoint At(const std::string& text, std::optional<uint16_t> port = std::nullopt) const {
    Endpoint e;
    e.port = port;
    const auto& nodes = ex->nodes();
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].name == text) {
        e.name = text;
        e.id = nodes[i].id;
        e.node = i;
        e.addr = nodes[i].info.IPs.at(0);
        return e;
      }
    }
    e.name = text;
    e.addr = Addr::Parse(text);
    EXPECT_TRUE(e.addr) << text;
    return e;
  }

  // Only the destination carries the port. The source endpoint never has one.
  Explanation Ask(const std::string& from, const std::string& to, std::optional<uint16_t> port) const {
    return ex->Explain(At(from), At(to, port));
  }
};

// Keeps only the kind of each mismatch, in the order Explain added them: action, source,
// destination, port.
std::vector<std::string> Whats(const EntryExplanation& e) {
  std::vector<std::string> out;
  for (const auto& m : e.mismatches) out.push_back(m.what);
  return out;
}

// Each case asks one question against a freshly compiled policy and checks the verdict and which
// entry allowed it.
TEST(Explain, LanguageFeatures) {
  const char* tags = R"({"acls": [{"action": "accept", "src": ["tag:web"], "dst": ["tag:db:5432"]}]})";
  const char* groups = R"({"groups": {"group:eng": ["alice@example.com"], "group:all": ["group:eng", "tag:ci"]},
                           "acls": [{"action": "accept", "src": ["group:all"], "dst": ["tag:db:*"]}]})";
  const char* owners =
      R"({"acls": [{"action": "accept", "src": ["alice@example.com"], "dst": ["bob@example.com:22"]}]})";
  const char* hosts = R"({"hosts": {"lan": "192.168.1.0/24"},
                          "acls": [{"action": "accept", "src": ["tag:web"], "dst": ["lan:80"]}]})";
  const char* routes = R"({"acls": [{"action": "accept", "src": ["100.64.0.4"], "dst": ["192.168.1.0/24:*"]}]})";
  const char* wild = R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"]}]})";
  const char* range = R"({"acls": [{"action": "accept", "src": ["tag:web"], "dst": ["tag:db:5000-6000"]}]})";
  // web1 to db1:5432 is refused by entry 0 (port 80). Entry 1 names no node and emits no rule.
  // Entry 2 allows it through its second destination. db1 to web1 falls through to the wildcard
  // entry 3.
  const char* order = R"({"acls": [{"action": "accept", "src": ["tag:web"], "dst": ["tag:db:80"]},
                                   {"action": "accept", "src": ["tag:nobody"], "dst": ["*:*"]},
                                   {"action": "accept", "src": ["tag:web"], "dst": ["tag:ci:1", "tag:db:5432"]},
                                   {"action": "accept", "src": ["*"], "dst": ["*:5432"]}]})";
  const char* literal = R"({"acls": [{"action": "accept", "src": ["10.0.0.0/8"], "dst": ["tag:db:*"]}]})";
  const char* ipv6 = R"({"acls": [{"action": "accept", "src": ["fd00::/8"], "dst": ["fd00::1:8000-8100"]}]})";
  struct Case {
    const char* name;
    const char* doc;
    const char* from;
    const char* to;
    std::optional<uint16_t> port;
    bool allowed;
    // The expected index into acls, or -1 when the connection must be refused.
    int entry;  // the allowing entry, or -1
  };
  // "empty policy" is a parsed policy with no acls, so nothing is compiled and the answer is a
  // refusal. It is not the no-policy allow.
  const Case cases[] = {
      {"tag to tag", tags, "web1", "db1", 5432, true, 0},
      {"tag, no port", tags, "web2", "db1", std::nullopt, true, 0},
      {"tag, other port", tags, "web1", "db1", 22, false, -1},
      {"tag, reverse direction", tags, "db1", "web1", 5432, false, -1},
      {"nested group via owner", groups, "laptop", "db1", 5432, true, 0},
      {"nested group via tag", groups, "ci", "db1", 1, true, 0},
      {"outside nested group", groups, "web2", "db1", 5432, false, -1},
      {"owner to owner", owners, "laptop", "web2", 22, true, 0},
      {"owner's other node", owners, "web1", "web2", 22, true, 0},
      {"owner, wrong port", owners, "web1", "web2", 23, false, -1},
      {"host alias over a route", hosts, "web1", "192.168.1.10", 80, true, 0},
      {"host alias, outside", hosts, "web1", "192.168.2.10", 80, false, -1},
      {"route as destination", routes, "laptop", "192.168.1.200", 443, true, 0},
      {"route, other source", routes, "web1", "192.168.1.200", 443, false, -1},
      {"wildcards", wild, "db1", "ci", 65535, true, 0},
      {"wildcard to an address", wild, "db1", "8.8.8.8", 0, true, 0},
      {"range, inside", range, "web1", "db1", 5432, true, 0},
      {"range, lower bound", range, "web1", "db1", 5000, true, 0},
      {"range, upper bound", range, "web1", "db1", 6000, true, 0},
      {"range, above", range, "web1", "db1", 6001, false, -1},
      {"first allowing entry wins", order, "web1", "db1", 5432, true, 2},
      {"later wildcard entry", order, "db1", "web1", 5432, true, 3},
      {"literal source address", literal, "10.1.2.3", "db1", 9, true, 0},
      {"literal source, outside", literal, "11.1.2.3", "db1", 9, false, -1},
      {"ipv6 addresses", ipv6, "fd00::7", "fd00::1", 8080, true, 0},
      {"ipv6, port outside", ipv6, "fd00::7", "fd00::1", 8101, false, -1},
      {"empty policy", "{}", "web1", "db1", 5432, false, -1},
  };
  for (const auto& c : cases) {
    Fixture f(c.doc);
    ASSERT_TRUE(f.ex) << c.name;
    Explanation e = f.Ask(c.from, c.to, c.port);
    EXPECT_EQ(e.allowed, c.allowed) << c.name << ": " << e.reason;
    // Refusals must name no entry and must use the "no entry allows" wording.
    if (c.entry < 0) {
      EXPECT_FALSE(e.entry) << c.name;
      EXPECT_EQ(e.reason.rfind("no entry allows ", 0), 0u) << c.name << ": " << e.reason;
      continue;
    }
    ASSERT_TRUE(e.entry) << c.name;
    EXPECT_EQ(e.entry->index, static_cast<size_t>(c.entry)) << c.name;
    EXPECT_TRUE(e.entry->mismatches.empty()) << c.name;
    EXPECT_TRUE(e.closest.empty()) << c.name;
    EXPECT_EQ(e.reason.rfind(fmt::format("acls[{}] allows ", c.entry), 0), 0u) << c.name << ": " << e.reason;
    // The entry named really holds both sides and the port.
    bool srcIn = false;
    for (const auto& s : e.entry->src) srcIn = srcIn || s.matches;
    EXPECT_TRUE(srcIn) << c.name;
    EXPECT_TRUE(e.entry->dstIdentity.matches) << c.name;
  }
}

// One entry with a group mixing owners, tags and a literal block, and a second destination through
// a host alias.
TEST(Explain, ExpansionsNameTheNodes) {
  Fixture f(R"({"groups": {"group:eng": ["alice@example.com"], "group:all": ["group:eng", "tag:ci", "10.0.0.0/8"]},
                "hosts": {"lan": "192.168.1.0/24"},
                "acls": [{"action": "accept", "src": ["group:all", "tag:web"], "dst": ["tag:db:5432", "lan:*"]}]})");
  auto e = f.Ask("laptop", "db1", 5432);
  ASSERT_TRUE(e.allowed);
  ASSERT_TRUE(e.entry);
  EXPECT_EQ(e.entry->text, R"({"action":"accept","src":["group:all","tag:web"],"dst":["tag:db:5432","lan:*"]})");
  ASSERT_EQ(e.entry->src.size(), 2u);
  EXPECT_EQ(e.entry->src[0].identity, "group:all");
  EXPECT_EQ(e.entry->src[0].nodes, (std::vector<std::string>{"web1", "laptop", "ci"}));
  EXPECT_EQ(e.entry->src[0].nodeCount, 3u);
  EXPECT_EQ(e.entry->src[0].addresses, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_TRUE(e.entry->src[0].matches);
  EXPECT_EQ(e.entry->src[1].nodes, (std::vector<std::string>{"web1", "web2"}));
  // tag:web holds web1 and web2 but not laptop, so this source does not match even though the
  // entry allows.
  EXPECT_FALSE(e.entry->src[1].matches);
  EXPECT_EQ(e.entry->dst, "tag:db:5432");
  EXPECT_EQ(e.entry->dstIdentity.identity, "tag:db");
  EXPECT_EQ(e.entry->dstIdentity.nodes, (std::vector<std::string>{"db1"}));
  EXPECT_EQ(PortText(e.entry->ports), "5432");

  // The second destination, a host alias, is reached through the router.
  auto lan = f.Ask("ci", "192.168.1.9", std::nullopt);
  ASSERT_TRUE(lan.allowed);
  EXPECT_EQ(lan.entry->dst, "lan:*");
  EXPECT_EQ(lan.entry->dstIdentity.addresses, (std::vector<std::string>{"192.168.1.0/24"}));
  EXPECT_EQ(lan.via, (std::vector<std::string>{"router"}));
  ASSERT_EQ(lan.ports.size(), 1u);
  EXPECT_EQ(PortText(lan.ports[0]), "*");
}

// Checks the ranking of closest entries and what each one lacks, for questions no entry allows.
TEST(Explain, RefusalsNameWhatIsMissing) {
  struct Case {
    const char* name;
    const char* doc;
    const char* from;
    const char* to;
    std::optional<uint16_t> port;
    // Per closest entry, best first: its index and what it lacks.
    std::vector<std::pair<size_t, std::vector<std::string>>> closest;
  };
  const char* three = R"({"acls": [
      {"action": "accept", "src": ["tag:web"], "dst": ["tag:ci:*"]},
      {"action": "accept", "src": ["tag:ci"], "dst": ["tag:db:5432"]},
      {"action": "accept", "src": ["tag:web"], "dst": ["tag:web:80", "tag:db:80-90"]},
      {"action": "accept", "src": ["tag:router"], "dst": ["tag:router:*"]}]})";
  // Scores are (src+dst)*2+port. For "no port asked" (db1 to ci), only entry 0 reaches 2 or more,
  // with score 3. For "source only", entries 0 and 3 score 3 and keep policy order, then entry 2
  // scores 2 through its first destination tag:web:80.
  const Case cases[] = {
      {"port outside first", three, "web1", "db1", 5432, {{2, {"port"}}, {0, {"destination"}}, {1, {"source"}}}},
      {"no port asked", three, "db1", "ci", std::nullopt, {{0, {"source"}}}},
      {"source only",
       three,
       "web1",
       "router",
       1,
       {{0, {"destination"}}, {3, {"source"}}, {2, {"destination", "port"}}}},
      {"destination only", three, "laptop", "db1", 5432, {{1, {"source"}}, {2, {"source", "port"}}}},
      {"ignored entry comes first",
       R"({"acls": [{"action": "accept", "src": ["tag:web"], "dst": ["tag:web:22"]},
                    {"action": "Accept", "src": ["tag:web"], "dst": ["tag:db:*"]}]})",
       "web1",
       "db1",
       22,
       {{1, {"action"}}, {0, {"destination"}}}},
      {"ignored entry that does not resolve",
       R"({"acls": [{"action": "deny", "src": ["group:none"], "dst": ["tag:db:*"]}]})",
       "web1",
       "db1",
       22,
       {}},
      {"empty tag",
       R"({"tagOwners": {"tag:gone": []},
                        "acls": [{"action": "accept", "src": ["tag:gone"], "dst": ["tag:db:*"]}]})",
       "web1",
       "db1",
       22,
       {{0, {"source"}}}},
  };
  for (const auto& c : cases) {
    Fixture f(c.doc);
    ASSERT_TRUE(f.ex) << c.name;
    auto e = f.Ask(c.from, c.to, c.port);
    EXPECT_FALSE(e.allowed) << c.name;
    std::vector<std::pair<size_t, std::vector<std::string>>> got;
    for (const auto& x : e.closest) got.emplace_back(x.index, Whats(x));
    EXPECT_EQ(got, c.closest) << c.name;
  }
  // Checks the exact wording of the first mismatch of each ranked entry: port, then destination,
  // then source.
  Fixture f(three);
  auto e = f.Ask("web1", "db1", 5432);
  ASSERT_FALSE(e.closest.empty());
  EXPECT_EQ(e.reason, "no entry allows web1 (100.64.0.1) to reach db1 (100.64.0.3) on port 5432");
  EXPECT_EQ(e.closest[0].mismatches[0].message, "port 5432 is outside 80-90 of its dst \"tag:db:80-90\"");
  EXPECT_EQ(e.closest[1].mismatches[0].message, "db1 (100.64.0.3) is not in its dst \"tag:ci:*\"");
  EXPECT_EQ(e.closest[2].mismatches[0].message, "web1 (100.64.0.1) is not in its src");
}

TEST(Explain, NoPolicyBlockedAndAddressless) {
  Fixture open(nullptr);
  auto e = open.Ask("web1", "db1", 5432);
  EXPECT_TRUE(e.allowed);
  EXPECT_EQ(e.reason, "no policy means every node reaches every node");
  EXPECT_EQ(ExplanationText(e), "allowed: no policy means every node reaches every node\n");

  Fixture f(R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"]}]})");
  // Aggregate order: name, id, node, addr, blocked, port.
  Endpoint pending{"new", "id-new", std::nullopt, Addr::Parse("100.64.0.9"), "is pending approval", std::nullopt};
  for (const auto* ex : {open.ex.get(), f.ex.get()}) {
    // The blocked check runs before the no-policy allow, so both explainers give the same refusal.
    auto b = ex->Explain(pending, f.At("db1"));
    // Fixture with a null doc keeps policy at nullopt, so the explainer answers "allowed" for any
    // pair that is not blocked and has an address.
    EXPECT_FALSE(b.allowed);
    EXPECT_EQ(b.reason, "new is pending approval");
  }
  // A node with no address is refused when a policy exists, because no rule can name it.
  Endpoint bare{"bare", "id-bare", std::nullopt, std::nullopt, "", std::nullopt};
  auto n = f.ex->Explain(f.At("web1"), bare);
  EXPECT_FALSE(n.allowed);
  EXPECT_EQ(n.reason, "bare has no address, so no rule can name it");
}

// JSON keys come out ascending. Only "to" has a port key, and policy is set by the caller, as
// here.
TEST(Explain, JSONAndText) {
  Fixture f(R"({"acls": [{"action": "accept", "src": ["tag:web"], "dst": ["tag:db:5432"]}]})");
  auto e = f.Ask("web1", "db1", 5432);
  e.policy = "stored";
  EXPECT_EQ(
      json::Encode(ExplanationJSON(e)),
      R"({"allowed":true,"closest":[],"entry":{"dst":"tag:db:5432","dst_identity":{"addresses":[],"identity":"tag:db","matches":true,"node_count":1,"nodes":["db1"]},"index":0,"mismatches":[],"ports":"5432","src":[{"addresses":[],"identity":"tag:web","matches":true,"node_count":2,"nodes":["web1","web2"]}],"text":"{\"action\":\"accept\",\"src\":[\"tag:web\"],\"dst\":[\"tag:db:5432\"]}"},"from":{"address":"100.64.0.1","name":"web1","node_id":"id-web1"},"policy":"stored","ports":[],"reason":"acls[0] allows web1 (100.64.0.1) to reach db1 (100.64.0.3) on port 5432","to":{"address":"100.64.0.3","name":"db1","node_id":"id-db1","port":5432},"via":[]})");
  EXPECT_EQ(ExplanationText(e),
            "allowed: acls[0] allows web1 (100.64.0.1) to reach db1 (100.64.0.3) on port 5432\n"
            "  acls[0] {\"action\":\"accept\",\"src\":[\"tag:web\"],\"dst\":[\"tag:db:5432\"]}\n"
            "    src tag:web -> web1, web2  (matches)\n"
            "    dst tag:db:5432 (ports 5432)\n"
            "        tag:db -> db1  (matches)\n");
  // In refused text, "no:" lines come before the src and dst expansion of each closest entry.
  auto r = f.Ask("web1", "db1", 22);
  EXPECT_EQ(ExplanationText(r),
            "refused: no entry allows web1 (100.64.0.1) to reach db1 (100.64.0.3) on port 22\n"
            "closest entries:\n"
            "  acls[0] {\"action\":\"accept\",\"src\":[\"tag:web\"],\"dst\":[\"tag:db:5432\"]}\n"
            "    no: port 22 is outside 5432 of its dst \"tag:db:5432\"\n"
            "    src tag:web -> web1, web2  (matches)\n"
            "    dst tag:db:5432 (ports 5432)\n"
            "        tag:db -> db1  (matches)\n");
}

}  // namespace
}  // namespace korvel::acl
