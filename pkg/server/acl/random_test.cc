// Randomised checks with fixed seeds: mutated documents never crash or hang
// the parser and compiler, random group graphs terminate, and the indexed
// visibility check agrees with its definition.
#include <gtest/gtest.h>

#include <random>

#include "pkg/routes/routes.h"
#include "pkg/server/acl/acl.h"
#include "pkg/server/acl/explain.h"

namespace korvel::acl {
namespace {

// Starting documents for mutation: a full policy with whole-line and trailing comments, a single
// allow-all rule, field names in mixed case with nested groups and IPv6 prefixes, and an empty
// object.
const char* const kSeedDocs[] = {
    R"({
  // Engineers reach the databases; CI reaches everything on 443.
  "groups": {"group:eng": ["alice@example.com", "bob@example.com"], "group:all": ["group:eng", "tag:ci"]},
  "hosts": {"db": "10.0.5.0/24", "docs": "fd00::/64"},
  "tagOwners": {"tag:ci": ["alice@example.com"]},
  "acls": [
    {"action": "accept", "src": ["group:eng"], "dst": ["db:5432", "tag:web:80-90"]},
    {"action": "accept", "src": ["tag:ci"], "dst": ["*:443"]}, // trailing
    {"action": "deny", "src": ["*"], "dst": ["*:*"]}
  ],
  "disableRelay": false
})",
    R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"]}]})",
    R"({"Groups": {"group:a": ["group:b"], "group:b": ["100.64.0.1", "fd00::1"]},
        "ACLs": [{"Action": "accept", "Src": ["group:a", "10.0.0.0/8"], "Dst": ["fd00::1:22", "group:b:*"]}]})",
    "{}",
};

std::vector<NodeInfo> RandomNodes(std::mt19937& rng, int n) {
  const char* users[] = {"alice@example.com", "bob@example.com", "carol@example.com", "nobody"};
  const char* tags[] = {"tag:web", "tag:ci", "tag:db", ""};
  std::vector<NodeInfo> out;
  for (int i = 0; i < n; ++i) {
    std::string ip = rng() % 8 == 0 ? "" : "100.64.0." + std::to_string(rng() % 32);
    std::string t = std::string(tags[rng() % 4]) + "," + tags[rng() % 4];
    out.push_back(MakeNodeInfo("k" + std::to_string(i), ip, users[rng() % 4], t));
  }
  return out;
}

// Applies one to six edits. Each edit inserts a JSON-like piece, deletes one to eight characters,
// overwrites one byte at random, or copies up to 40 characters from elsewhere. Positions may equal
// the length, so edits also land at the end.
std::string Mutate(std::mt19937& rng, std::string s) {
  static const std::string pieces[] = {
      "\"",        "{",     "}", "[", "]", ":",  ",",         "//", "\n", "null", "true", "1", "\"group:eng\"",
      "\"tag:x\"", "\"*\"", "-", "/", "@", "\\", "\"accept\""};
  int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:
        s.insert(pos, pieces[rng() % std::size(pieces)]);
        break;
      case 1:
        // std::string::erase clamps the count, so erasing past the end just truncates.
        if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      case 2:
        // The byte may be any value, including zero and non-ASCII.
        if (pos < s.size()) s[pos] = static_cast<char>(rng() % 256);
        break;
      default: {  // duplicate a slice somewhere else
        if (s.empty()) break;
        size_t from = rng() % s.size();
        // substr clamps too, so the slice may be shorter near the end.
        std::string slice = s.substr(from, 1 + rng() % 40);
        s.insert(pos, slice);
      }
    }
  }
  return s;
}

TEST(Random, MutatedDocumentsAreHandled) {
  // A fixed seed gives the same 4000 documents on every run, so a failure reproduces.
  std::mt19937 rng(20240601);
  int parsed = 0, compiled = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    std::string doc = Mutate(rng, kSeedDocs[rng() % std::size(kSeedDocs)]);
    auto p = ParsePolicy(doc);
    if (!p) {
      // Every parse failure, syntax or type, must still carry the prefix.
      EXPECT_EQ(p.error().message().rfind("acl: parse policy: ", 0), 0u) << p.error().message();
      continue;
    }
    ++parsed;
    auto nodes = RandomNodes(rng, 1 + static_cast<int>(rng() % 12));
    // Both calls see the same policy and nodes; when the lenient compile fails, the strict check
    // must fail too.
    auto rules = CompilePolicy(*p, nodes);
    auto strict = ValidatePolicy(*p, nodes);
    if (!rules) {
      // Strict is never more forgiving than lenient.
      EXPECT_FALSE(strict) << doc;
      EXPECT_EQ(rules.error().message().rfind("acl: ", 0), 0u) << rules.error().message();
      continue;
    }
    ++compiled;
    // A parsed policy compiles to a present rule list, never to the "no policy" state.
    ASSERT_TRUE(rules->has_value());
    for (const auto& r : **rules) {
      // Each compiled rule holds at least one source prefix, at least one destination prefix and
      // exactly one port range.
      EXPECT_FALSE(r.SrcCIDRs.empty());
      EXPECT_FALSE(r.DstCIDRs.empty());
      EXPECT_EQ(r.DstPorts.size(), 1u);
    }
    std::vector<PeerView> peers;
    std::vector<std::string> ips;
    for (const auto& n : nodes) ips.push_back(n.IPs.empty() ? "" : n.IPs[0].String());
    for (const auto& ip : ips) peers.emplace_back(ip, "10.0.5.0/24");
    // The results are discarded; these calls only have to return for empty, odd and duplicate
    // addresses.
    for (const auto& ip : ips) {
      (void)visiblePeerIndices(**rules, PeerView(ip), peers);
      (void)inboundRules(**rules, PeerView(ip, "192.168.0.0/16"));
    }
  }
  // The mutations must leave enough documents intact to exercise compilation.
  EXPECT_GT(parsed, 200);
  EXPECT_GT(compiled, 100);
}

TEST(Random, GroupGraphsTerminate) {
  // Groups name each other at random, including themselves and a group one past the last, which is
  // never defined. Cycles and unknown references both occur, so compilation must end in success or
  // one of those two errors.
  std::mt19937 rng(99);
  for (int iter = 0; iter < 2000; ++iter) {
    Policy p;
    int groups = 1 + static_cast<int>(rng() % 8);
    for (int g = 0; g < groups; ++g) {
      auto& members = p.Groups["group:g" + std::to_string(g)];
      int n = static_cast<int>(rng() % 4);
      for (int m = 0; m < n; ++m) {
        // About one member in three is an address rather than a group.
        members.push_back(rng() % 3 == 0 ? "10.0.0." + std::to_string(rng() % 4)
                                         : "group:g" + std::to_string(rng() % (groups + 1)));
      }
    }
    // A single rule runs from group:g0 to a random group on port 1, so expansion starts from those
    // two groups.
    p.ACLs.push_back({"accept", {"group:g0"}, {"group:g" + std::to_string(rng() % groups) + ":1"}});
    auto rules = CompilePolicy(p, {});
    if (!rules) {
      const std::string& m = rules.error().message();
      bool known = m.find("contains itself") != std::string::npos || m.find("unknown group") != std::string::npos;
      EXPECT_TRUE(known) << m;
    }
  }
}

// The definition of visibility, written out literally.
bool VisibleByDefinition(const std::vector<FilterRule>& rules, const PeerView& n, const PeerView& p) {
  // An empty or unparseable address on either side makes the pair invisible.
  auto a = Addr::Parse(n.IPAddress);
  if (!a) return false;
  auto b = Addr::Parse(p.IPAddress);
  if (!b) return false;
  // The pair is visible when the rules allow either direction on some port, or when routesMayTalk
  // holds for either address against the other node's approved routes.
  return EvaluateAnyPort(rules, *a, *b) || EvaluateAnyPort(rules, *b, *a) ||
         routesMayTalk(rules, *a, routes::parseStoredRoutes(p.ApprovedRoutes)) ||
         routesMayTalk(rules, *b, routes::parseStoredRoutes(n.ApprovedRoutes));
}

// Random rules and peers check visiblePeerIndices against VisibleByDefinition, index for index and
// in the same order.
TEST(Random, IndexedVisibilityMatchesDefinition) {
  std::mt19937 rng(5);
  // Overlapping prefixes, default routes for both families and an IPv4-mapped IPv6 prefix test the
  // edges of the lookup.
  const std::vector<std::string> prefixes = {
      "100.64.0.0/30", "100.64.0.1/32", "100.64.0.2/32",         "100.64.0.3/32", "100.64.0.4/31",  "100.64.0.0/24",
      "10.0.0.0/8",    "10.1.0.0/16",   "10.1.2.0/24",           "10.1.2.3/32",   "192.168.0.0/23", "0.0.0.0/0",
      "::/0",          "fd00::/8",      "::ffff:100.64.0.1/128", "100.64.0.7/30"};
  const std::vector<std::string> routeTexts = {"10.0.0.0/8",     "10.1.0.0/16",    "10.1.2.0/24",  "10.2.0.0/16",
                                               "192.168.0.0/24", "192.168.1.0/24", "100.64.0.0/24"};
  const std::vector<std::string> ips = {"100.64.0.1", "100.64.0.2", "100.64.0.3", "100.64.0.4", "100.64.0.5",
                                        "100.64.0.9", "",           "bad",        "fd00::1",    "::ffff:100.64.0.1"};
  // Draws one to max prefixes, with repeats allowed; every listed text must parse, since the
  // result is dereferenced.
  auto pick = [&](const std::vector<std::string>& from, size_t max) {
    std::vector<Prefix> out;
    size_t n = 1 + rng() % max;
    for (size_t i = 0; i < n; ++i) out.push_back(*Prefix::Parse(from[rng() % from.size()]));
    return out;
  };
  const std::vector<std::string> hostPrefixes = {"100.64.0.1/32", "100.64.0.2/32", "100.64.0.3/32",
                                                 "100.64.0.5/32", "fd00::1/128",   "10.1.2.3/32"};
  for (int iter = 0; iter < 6000; ++iter) {
    // Few candidates are tested one by one; many, with rules of single
    // addresses, are looked up by address.
    const bool many = iter % 2 == 1;
    std::vector<FilterRule> rules;
    size_t nr = rng() % 5;
    for (size_t r = 0; r < nr; ++r) {
      // With many candidates, three rules in four draw only single-address prefixes.
      const auto& from = many && rng() % 4 != 0 ? hostPrefixes : prefixes;
      // Every rule carries the one port range 0–0.
      rules.push_back({pick(from, 3), pick(from, 3), {{0, 0}}});
    }
    std::vector<std::string> storedRoutes;
    std::vector<std::string> addrs;
    const int count = many ? 64 : 6;
    for (int i = 0; i < count; ++i) {
      addrs.push_back(ips[rng() % ips.size()]);
      std::string rs;
      // The comparison evaluates to 0 or 1. With many candidates about one node in eight gets one
      // route; otherwise each node gets zero to two. Each route text ends in a comma.
      for (size_t k = many ? (rng() % 8 == 0) : rng() % 3; k > 0; --k)
        rs += routeTexts[rng() % routeTexts.size()] + ",";
      storedRoutes.push_back(rs);
    }
    std::vector<PeerView> peers;
    // Node 0 is self and the rest are peers, so the expected indices are positions in peers.
    for (int i = 1; i < count; ++i) peers.emplace_back(addrs[i], storedRoutes[i]);
    PeerView self(addrs[0], storedRoutes[0]);
    std::vector<size_t> want;
    for (size_t i = 0; i < peers.size(); ++i)
      if (VisibleByDefinition(rules, self, peers[i])) want.push_back(i);
    ASSERT_EQ(visiblePeerIndices(rules, self, peers), want) << "iteration " << iter;
  }
}

// One compilation shared by a node set answers, for every node of the set,
// exactly what that node's own compilation (the node first, then the others
// in order) gives: the same inbound rules, lists in the same order, and the
// same visible peers.
TEST(Random, SharedRulesMatchPerNodeCompilation) {
  const char* const docs[] = {
      R"({"acls": [{"action": "accept", "src": ["tag:web"], "dst": ["tag:db:5432", "tag:web:443"]}]})",
      R"({"groups": {"group:a": ["tag:web", "alice@example.com", "group:b"], "group:b": ["bob@example.com", "tag:web"],
                     "group:c": ["group:a", "10.0.0.0/8", "group:b"]},
          "hosts": {"net": "100.64.0.0/28"},
          "acls": [{"action": "accept", "src": ["group:c", "tag:ci"], "dst": ["group:a:*", "net:22", "tag:ci:80"]},
                   {"action": "accept", "src": ["*"], "dst": ["alice@example.com:1-1024", "group:b:443"]},
                   {"action": "accept", "src": ["tag:db", "tag:db"], "dst": ["tag:db:*", "100.64.0.3:9"]}]})",
      R"({"acls": [{"action": "accept", "src": ["alice@example.com"], "dst": ["bob@example.com:*"]},
                   {"action": "accept", "src": ["tag:nobody"], "dst": ["*:*"]}]})",
      R"({"acls": []})",
  };
  const char* users[] = {"alice@example.com", "bob@example.com", "carol@example.com"};
  const char* tags[] = {"tag:web", "tag:ci", "tag:db", ""};
  const char* routeTexts[] = {"", "", "", "10.1.0.0/16", "100.64.0.0/30,192.168.0.0/24"};
  std::mt19937 rng(11);
  for (int iter = 0; iter < 300; ++iter) {
    // The documents cycle by iteration. The second one nests groups, mixes in addresses and
    // repeats a tag in one source.
    auto policy = ParsePolicy(docs[iter % std::size(docs)]);
    ASSERT_TRUE(policy) << policy.error().message();
    // Addresses repeat on purpose: two nodes sharing one must stay apart.
    const int n = 2 + static_cast<int>(rng() % 24);
    std::vector<std::string> ips, stored;
    std::vector<NodeInfo> infos;
    for (int i = 0; i < n; ++i) {
      ips.push_back(rng() % 10 == 0 ? "" : "100.64.0." + std::to_string(rng() % 20));
      stored.push_back(routeTexts[rng() % std::size(routeTexts)]);
      infos.push_back(MakeNodeInfo("k" + std::to_string(i), ips.back(), users[rng() % std::size(users)],
                                   std::string(tags[rng() % 4]) + "," + tags[rng() % 4]));
    }
    std::vector<PeerView> views;
    for (int i = 0; i < n; ++i) views.emplace_back(ips[i], stored[i]);
    // One compilation covers all nodes in their original order.
    auto shared = SharedRules::Compile(*policy, infos);
    ASSERT_TRUE(shared) << shared.error().message();
    // The index covers every view, self included, so node k is erased from its own answer below.
    PeerIndex index(views);
    for (int k = 0; k < n; ++k) {
      // Node k's own compilation lists k first, then the rest in order; otherIndex maps a position
      // in others back to the node number.
      std::vector<NodeInfo> order{infos[k]};
      std::vector<PeerView> others;
      std::vector<size_t> otherIndex;
      for (int i = 0; i < n; ++i) {
        if (i == k) continue;
        order.push_back(infos[i]);
        others.push_back(views[i]);
        otherIndex.push_back(i);
      }
      auto own = CompilePolicy(*policy, order);
      ASSERT_TRUE(own);
      // The inbound rules for node k must match, in the same order.
      ASSERT_EQ(shared->InboundFor(k, views[k]), inboundRules(*own, views[k])) << "iteration " << iter << " node " << k;
      std::vector<size_t> want;
      for (size_t i : visiblePeerIndices(**own, views[k], others)) want.push_back(otherIndex[i]);
      // The check runs once without a rule index and once with the shared one, and both must give
      // the same peers.
      for (const RuleIndex* ri : {static_cast<const RuleIndex*>(nullptr), &shared->index()}) {
        std::vector<size_t> got = index.Visible(*shared->rules(), views[k], ri);
        std::erase(got, static_cast<size_t>(k));
        ASSERT_EQ(got, want) << "iteration " << iter << " node " << k << (ri ? " (rule index)" : "");
      }
    }
  }
  // No policy stays no policy.
  auto none = SharedRules::Compile(std::nullopt, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->rules());
  EXPECT_FALSE(none->InboundFor(0, PeerView("100.64.0.1")));
}

// What a destination's packet filter lets through, from its own netmap
// compilation (itself first): some inbound rule holds the source, the
// destination address among its kept destinations, and the port.
bool FilterAccepts(const std::vector<FilterRule>& inbound, Addr src, Addr dst, std::optional<uint16_t> port) {
  for (const auto& r : inbound) {
    bool s = false, d = false;
    for (const auto& p : r.SrcCIDRs) s = s || p.Contains(src);
    for (const auto& p : r.DstCIDRs) d = d || p.Contains(dst);
    // An absent port matches on addresses alone; otherwise only DstPorts[0] is read.
    if (s && d && (!port || (r.DstPorts[0].First <= *port && *port <= r.DstPorts[0].Last))) return true;
  }
  return false;
}

// An explanation is read off the shared compilation the netmaps use; it
// must say "allowed" exactly when the destination's own inbound rules let
// the traffic in, name an entry that really allows it, and name the first
// such entry (the policy cut before it refuses).
TEST(Random, ExplanationsAgreeWithNodeFilters) {
  const char* const docs[] = {
      R"({"acls": [{"action": "accept", "src": ["tag:web"], "dst": ["tag:db:5432", "tag:web:443"]}]})",
      R"({"groups": {"group:a": ["tag:web", "alice@example.com", "group:b"], "group:b": ["bob@example.com", "tag:web"],
                     "group:c": ["group:a", "10.0.0.0/8", "group:b"]},
          "hosts": {"net": "100.64.0.0/28", "lan": "192.168.0.0/24"},
          "acls": [{"action": "accept", "src": ["group:c", "tag:ci"], "dst": ["group:a:*", "net:22", "tag:ci:80"]},
                   {"action": "deny", "src": ["*"], "dst": ["*:*"]},
                   {"action": "accept", "src": ["*"], "dst": ["alice@example.com:1-1024", "group:b:443", "lan:80-90"]},
                   {"action": "accept", "src": ["tag:db", "tag:db"], "dst": ["tag:db:*", "100.64.0.3:9", "10.1.0.0/16:22"]}]})",
      R"({"acls": [{"action": "accept", "src": ["alice@example.com"], "dst": ["bob@example.com:*"]},
                   {"action": "accept", "src": ["tag:nobody"], "dst": ["*:*"]},
                   {"action": "accept", "src": ["bob@example.com"], "dst": ["100.64.0.0/27:5000-6000"]}]})",
      R"({"acls": []})",
  };
  const char* users[] = {"alice@example.com", "bob@example.com", "carol@example.com"};
  const char* tags[] = {"tag:web", "tag:ci", "tag:db", ""};
  // Three of the five picks leave a node without approved routes.
  const char* routeTexts[] = {"", "", "", "10.1.0.0/16", "192.168.0.0/24"};
  // nullopt means any port. The rest include both ends of the port range and bounds of ranges used
  // in the documents, such as 1024, 5432 and 5999.
  const std::optional<uint16_t> ports[] = {std::nullopt, 0, 9, 22, 80, 85, 443, 1024, 5432, 5999, 65535};
  std::mt19937 rng(17);
  // Counts of each outcome; the floors at the end require both to be common.
  int allowed = 0, refused = 0;
  for (int iter = 0; iter < 120; ++iter) {
    auto policy = ParsePolicy(docs[iter % std::size(docs)]);
    ASSERT_TRUE(policy) << policy.error().message();
    const int n = 2 + static_cast<int>(rng() % 12);
    std::vector<ExplainNode> nodes;
    std::vector<NodeInfo> infos;
    std::vector<std::string> ips;
    for (int i = 0; i < n; ++i) {
      // Addresses repeat on purpose, as in the netmap tests.
      ips.push_back(rng() % 10 == 0 ? "" : "100.64.0." + std::to_string(rng() % 20));
      infos.push_back(MakeNodeInfo("k" + std::to_string(i), ips.back(), users[rng() % std::size(users)],
                                   std::string(tags[rng() % 4]) + "," + tags[rng() % 4]));
      nodes.push_back(
          {"n" + std::to_string(i), "k" + std::to_string(i), infos.back(), routeTexts[rng() % std::size(routeTexts)]});
    }
    auto shared = SharedRules::Compile(*policy, infos);
    ASSERT_TRUE(shared) << shared.error().message();
    auto ex = Explainer::Make(*policy, &*shared, nodes);
    ASSERT_TRUE(ex) << ex.error().message();
    // A node without an address yields an endpoint with none, and the checks below expect every
    // such case to be refused.
    auto endpoint = [&](int i) {
      Endpoint e;
      e.name = nodes[i].name;
      e.node = static_cast<size_t>(i);
      if (!infos[i].IPs.empty()) e.addr = infos[i].IPs[0];
      return e;
    };
    for (int d = 0; d < n; ++d) {
      // The destination's own compilation and inbound rules.
      std::vector<NodeInfo> order{infos[d]};
      for (int i = 0; i < n; ++i)
        if (i != d) order.push_back(infos[i]);
      auto own = CompilePolicy(*policy, order);
      ASSERT_TRUE(own);
      PeerView view(ips[d], nodes[d].approvedRoutes);
      std::vector<FilterRule> inbound = inboundRules(**own, view);
      // The node itself and, behind its approved routes, an address of each.
      std::vector<Endpoint> targets{endpoint(d)};
      for (const char* behind : {"10.1.2.3", "192.168.0.7"}) {
        Endpoint t;
        t.name = behind;
        t.addr = Addr::Parse(behind);
        if (!ips[d].empty() && routes::parseStoredRoutes(nodes[d].approvedRoutes).size() > 0 &&
            routes::parseStoredRoutes(nodes[d].approvedRoutes)[0].Contains(*t.addr))
          targets.push_back(t);
      }
      for (int s = 0; s < n; ++s) {
        for (Endpoint to : targets) {
          for (auto port : ports) {
            to.port = port;
            Explanation e = ex->Explain(endpoint(s), to);
            // Allowed is expected when the source has an address, the target has one, and the
            // destination's own inbound rules accept the pair on this port.
            bool want = !infos[s].IPs.empty() && to.addr && FilterAccepts(inbound, infos[s].IPs[0], *to.addr, port);
            ASSERT_EQ(e.allowed, want) << "iteration " << iter << " " << s << " -> " << to.name << ": " << e.reason;
            // For the node itself and any port, the explanation must also agree with
            // EvaluateAnyPort on that compilation.
            if (!port && to.node && to.addr && !infos[s].IPs.empty()) {
              ASSERT_EQ(e.allowed, EvaluateAnyPort(**own, infos[s].IPs[0], *to.addr));
            }
            if (!e.allowed) {
              ++refused;
              continue;
            }
            ++allowed;
            // An allow must name an accept entry with no mismatches, whose destination identity
            // matches and whose dst text appears in that entry.
            ASSERT_TRUE(e.entry);
            const ACLEntry& entry = policy->ACLs[e.entry->index];
            EXPECT_EQ(entry.Action, "accept");
            EXPECT_TRUE(e.entry->mismatches.empty());
            EXPECT_TRUE(e.entry->dstIdentity.matches);
            EXPECT_NE(std::find(entry.Dst.begin(), entry.Dst.end(), e.entry->dst), entry.Dst.end());
            // On every eighth iteration the policy is cut just before the named entry. The cut
            // policy must refuse, so the named entry is the first one that allows.
            if (iter % 8 == 0) {
              Policy before = *policy;
              before.ACLs.resize(e.entry->index);
              auto cut = SharedRules::Compile(before, infos);
              ASSERT_TRUE(cut);
              auto cutEx = Explainer::Make(before, &*cut, nodes);
              ASSERT_TRUE(cutEx);
              EXPECT_FALSE(cutEx->Explain(endpoint(s), to).allowed) << "an earlier entry allows too";
            }
          }
        }
      }
    }
  }
  EXPECT_GT(allowed, 500);
  EXPECT_GT(refused, 500);
}

}  // namespace
}  // namespace korvel::acl
