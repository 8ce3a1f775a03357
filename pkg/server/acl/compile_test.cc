/*
 * Tests for port parsing, resolution of identities, splitting of destinations, group expansion and
 * its size bounds, node construction from columns, and the rule evaluation helpers. Most tests
 * build a policy as JSON text by joining strings, parse it with MustParse, and compile it over
 * Mesh() twice: leniently with CompilePolicy and strictly with ValidatePolicy. Prefix lists are
 * compared as text through Texts. Several tables check full error messages, so changing any
 * wording or any "acl: resolve src/dst" wrapper has to be matched here.
 */
#include <gtest/gtest.h>

#include "pkg/server/acl/acl.h"

namespace korvel::acl {
namespace {

// Turns prefixes into their String() text so that EXPECT_EQ compares, and on failure prints,
// readable vectors.
std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

// A parse failure is recorded, but an empty Policy is still returned so the test goes on; later
// expectations then fail with messages of their own.
Policy MustParse(std::string_view doc) {
  auto p = ParsePolicy(doc);
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : Policy{};
}

// A small mesh used by most tables.
std::vector<NodeInfo> Mesh() {
  return {
      MakeNodeInfo("k1", "100.64.0.1", "alice@example.com", "tag:web"),
      MakeNodeInfo("k2", "100.64.0.2", "alice@example.com", "tag:web, tag:db"),
      MakeNodeInfo("k3", "100.64.0.3", "bob@example.com", ""),
      MakeNodeInfo("k4", "", "carol@example.com", "tag:idle"),  // no address yet
  };
}

// The first failing ASSERT inside the loop ends the whole test, so cases after it are not checked.
TEST(ParsePortRange, Table) {
  struct Case {
    std::string in;
    bool ok;
    PortRange want;
    std::string err;
  };
  // "080" passes because digits are simply accumulated. "99999…" saturates at 65536 and is
  // reported as out of range, not as overflow. "-1" splits at index 0 and leaves an empty first
  // half. "80-90-100" splits at the first hyphen, so "90-100" fails as a number. "90-80" is
  // accepted because first and last are never compared.
  const Case cases[] = {
      {"*", true, {0, 65535}, ""},
      {"0", true, {0, 0}, ""},
      {"22", true, {22, 22}, ""},
      {"65535", true, {65535, 65535}, ""},
      {"080", true, {80, 80}, ""},
      {"80-90", true, {80, 90}, ""},
      {"90-80", true, {90, 80}, ""},  // kept as written
      {"0-65535", true, {0, 65535}, ""},
      {"65536", false, {}, "invalid port \"65536\": out of range (0 to 65535)"},
      {"99999999999999999999999", false, {}, "invalid port \"99999999999999999999999\": out of range (0 to 65535)"},
      {"-1", false, {}, "invalid port \"\": not a decimal number"},
      {"x", false, {}, "invalid port \"x\": not a decimal number"},
      {"80-", false, {}, "invalid port \"\": not a decimal number"},
      {"80-x", false, {}, "invalid port \"x\": not a decimal number"},
      {"80-90-100", false, {}, "invalid port \"90-100\": not a decimal number"},
      {"", false, {}, "invalid port \"\": not a decimal number"},
      {" 80", false, {}, "invalid port \" 80\": not a decimal number"},
      {"80 - 90", false, {}, "invalid port \"80 \": not a decimal number"},
      {"+80", false, {}, "invalid port \"+80\": not a decimal number"},
      {"*-80", false, {}, "invalid port \"*\": not a decimal number"},
      {"1-70000", false, {}, "invalid port \"70000\": out of range (0 to 65535)"},
  };
  for (const auto& c : cases) {
    auto r = ParsePortRange(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// Resolution of one src identity, leniently and strictly, over Mesh().
TEST(CompilePolicy, IdentityForms) {
  // An empty want means no rule is emitted leniently; an empty strictErr means ValidatePolicy
  // accepts too.
  struct Case {
    std::string id;
    std::vector<std::string> want;  // lenient result
    std::string strictErr;          // empty: strict gives the same result
  };
  // group:eng mixes an owner, a tag and an address. group:bad has an unresolvable member before a
  // missing group; members are resolved in order, so the member's error comes out.
  const std::string groups = R"("groups": {
      "group:eng": ["alice@example.com", "tag:db", "192.168.1.10"],
      "group:outer": ["group:eng", "bob@example.com"],
      "group:bad": ["alice@example.com", "nonsense", "group:missing"],
      "group:empty": []
    })";
  const std::string hosts = R"("hosts": {
      "db": "10.0.5.0/24", "gw": "10.0.0.1/24", "bare": "10.0.0.9", "v6": "fd00::/8",
      "10.9.9.9": "10.0.0.0/8", "group:shadow": "10.0.0.0/8", "tag:shadow": "10.0.0.0/8"
    })";
  // Declaring tag:declared lets strict mode accept it even though no node carries it.
  const std::string owners = R"("tagOwners": {"tag:declared": []})";
  const Case cases[] = {
      {"*", {"0.0.0.0/0", "::/0"}, ""},
      {"10.0.0.0/8", {"10.0.0.0/8"}, ""},
      {"10.1.2.3/8", {"10.1.2.3/8"}, ""},  // host bits are kept
      {"fd00::/8", {"fd00::/8"}, ""},
      {"192.168.1.10", {"192.168.1.10/32"}, ""},
      {"fd00::1", {"fd00::1/128"}, ""},
      {"fe80::1%eth0", {"fe80::1/128"}, ""},
      {"alice@example.com", {"100.64.0.1/32", "100.64.0.2/32"}, ""},
      {"carol@example.com", {}, ""},  // known owner without an address
      {"dave@example.com", {}, "unknown user \"dave@example.com\": no node belongs to it"},
      {"tag:web", {"100.64.0.1/32", "100.64.0.2/32"}, ""},
      {"tag:db", {"100.64.0.2/32"}, ""},
      {"tag:idle", {}, ""},
      {"tag:declared", {}, ""},
      {"tag:nobody", {}, "unknown tag \"tag:nobody\": no node carries it and tagOwners does not declare it"},
      {"tag:", {}, "unknown tag \"tag:\": no node carries it and tagOwners does not declare it"},
      {"group:eng", {"100.64.0.1/32", "100.64.0.2/32", "100.64.0.2/32", "192.168.1.10/32"}, ""},
      {"group:outer", {"100.64.0.1/32", "100.64.0.2/32", "100.64.0.2/32", "192.168.1.10/32", "100.64.0.3/32"}, ""},
      {"group:empty", {}, ""},
      {"db", {"10.0.5.0/24"}, ""},
      {"gw", {"10.0.0.1/24"}, ""},
      {"v6", {"fd00::/8"}, ""},
      // Names that look like other forms never reach hosts.
      {"10.9.9.9", {"10.9.9.9/32"}, ""},
  };
  // dst is always "*:*" and never empty, so whether a rule appears depends on the src alone.
  for (const auto& c : cases) {
    std::string doc = "{" + groups + "," + hosts + "," + owners + R"(, "acls": [{"action": "accept", "src": [")" +
                      c.id + R"("], "dst": ["*:*"]}]})";
    Policy p = MustParse(doc);
    auto rules = CompilePolicy(p, Mesh());
    ASSERT_TRUE(rules) << c.id << ": " << rules.error().message();
    ASSERT_TRUE(rules->has_value());
    // Compile skips a destination when src is empty, so an identity that resolves to nothing
    // produces no rule at all.
    if (c.want.empty()) {
      EXPECT_TRUE((*rules)->empty()) << c.id;  // sources that resolve to nothing emit nothing
    } else {
      ASSERT_EQ((*rules)->size(), 1u) << c.id;
      EXPECT_EQ(Texts((**rules)[0].SrcCIDRs), c.want) << c.id;
    }
    // Strict errors reach the caller wrapped, e.g. "acl: resolve src: unknown user …".
    auto st = ValidatePolicy(p, Mesh());
    if (c.strictErr.empty()) {
      EXPECT_TRUE(st) << c.id << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.id;
      EXPECT_EQ(st.error().message(), "acl: resolve src: " + c.strictErr);
    }
  }

  // Errors that both modes report.
  struct ErrCase {
    std::string id, err;
  };
  const ErrCase errs[] = {
      {"group:missing", "unknown group \"group:missing\""},
      {"group:bad", "cannot resolve identity \"nonsense\""},  // a member's error, unchanged
      {"group:shadow", "unknown group \"group:shadow\""},
      {"bare", "host \"bare\" has invalid CIDR \"10.0.0.9\": invalid CIDR \"10.0.0.9\": no '/'"},
      {"nonsense", "cannot resolve identity \"nonsense\""},
      {"", "cannot resolve identity \"\""},
      {"bob", "cannot resolve identity \"bob\""},
      {"10.0.0.0/33", "cannot resolve identity \"10.0.0.0/33\""},
  };
  for (const auto& c : errs) {
    // tagOwners is left out because none of these cases depends on it.
    std::string doc =
        "{" + groups + "," + hosts + R"(, "acls": [{"action": "accept", "src": [")" + c.id + R"("], "dst": ["*:*"]}]})";
    Policy p = MustParse(doc);
    auto lenient = CompilePolicy(p, Mesh());
    ASSERT_FALSE(lenient) << c.id;
    EXPECT_EQ(lenient.error().message(), "acl: resolve src: " + c.err);
    auto strict = ValidatePolicy(p, Mesh());
    ASSERT_FALSE(strict) << c.id;
    EXPECT_EQ(strict.error().message(), "acl: resolve src: " + c.err);
  }
}

// A destination is split at its last colon and the port is parsed before the identity. "fd00:::22"
// therefore splits into "fd00::" and 22, and "fd00::1" splits into "fd00:" with a valid port 1, so
// it fails on the identity.
TEST(CompilePolicy, Destinations) {
  struct Case {
    std::string dst;
    std::vector<std::string> want;
    PortRange ports;
    std::string err;  // full message when refused
  };
  const Case cases[] = {
      {"fd00::1:22", {"fd00::1/128"}, {22, 22}, ""},
      {"fd00::/8:443", {"fd00::/8"}, {443, 443}, ""},
      {"10.0.0.0/8:80-90", {"10.0.0.0/8"}, {80, 90}, ""},
      {"web:*", {"10.0.7.0/24"}, {0, 65535}, ""},
      {"*:*", {"0.0.0.0/0", "::/0"}, {0, 65535}, ""},
      {"tag:web:0", {"100.64.0.1/32", "100.64.0.2/32"}, {0, 0}, ""},
      {"group:g:90-80", {"100.64.0.3/32"}, {90, 80}, ""},
      {"100.64.0.3:22", {"100.64.0.3/32"}, {22, 22}, ""},
      {"web", {}, {}, "acl: resolve dst: dst \"web\" missing port (use host:port or host:*)"},
      {"*", {}, {}, "acl: resolve dst: dst \"*\" missing port (use host:port or host:*)"},
      {"web:65536",
       {},
       {},
       "acl: resolve dst: dst \"web:65536\" bad port: invalid port \"65536\": out of range (0 to 65535)"},
      {"web:-1", {}, {}, "acl: resolve dst: dst \"web:-1\" bad port: invalid port \"\": not a decimal number"},
      {"web:x", {}, {}, "acl: resolve dst: dst \"web:x\" bad port: invalid port \"x\": not a decimal number"},
      {"web:80-", {}, {}, "acl: resolve dst: dst \"web:80-\" bad port: invalid port \"\": not a decimal number"},
      // The port is examined before the identity.
      {"nowhere:x", {}, {}, "acl: resolve dst: dst \"nowhere:x\" bad port: invalid port \"x\": not a decimal number"},
      {"nowhere:80", {}, {}, "acl: resolve dst: cannot resolve identity \"nowhere\""},
      {":80", {}, {}, "acl: resolve dst: cannot resolve identity \"\""},
      // Split at the last colon: a bare IPv6 address reads as host and port.
      {"fd00::1", {}, {}, "acl: resolve dst: cannot resolve identity \"fd00:\""},
      {"fd00:::22", {"fd00::/128"}, {22, 22}, ""},
  };
  for (const auto& c : cases) {
    Policy p = MustParse(R"({"hosts": {"web": "10.0.7.0/24"}, "groups": {"group:g": ["bob@example.com"]},
                             "acls": [{"action": "accept", "src": ["tag:db"], "dst": [")" +
                         c.dst + R"("]}]})");
    auto rules = CompilePolicy(p, Mesh());
    if (!c.err.empty()) {
      ASSERT_FALSE(rules) << c.dst;
      EXPECT_EQ(rules.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(rules) << c.dst << ": " << rules.error().message();
    ASSERT_EQ((*rules)->size(), 1u) << c.dst;
    const FilterRule& r = (**rules)[0];
    EXPECT_EQ(Texts(r.SrcCIDRs), (std::vector<std::string>{"100.64.0.2/32"}));
    EXPECT_EQ(Texts(r.DstCIDRs), c.want) << c.dst;
    ASSERT_EQ(r.DstPorts.size(), 1u);
    EXPECT_EQ(r.DstPorts[0], c.ports) << c.dst;
  }
}

// A missing policy gives a Rules without a value. A present policy with no accept entries gives a
// value holding an empty vector, so the two can be told apart.
TEST(CompilePolicy, NoPolicyIsNotAnEmptyPolicy) {
  auto none = CompilePolicy(std::nullopt, Mesh());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(ValidatePolicy(std::nullopt, Mesh()));

  for (std::string doc : {"{}", R"({"acls": [{"action": "deny", "src": ["*"], "dst": ["*:*"]}]})"}) {
    auto empty = CompilePolicy(MustParse(doc), Mesh());
    ASSERT_TRUE(empty) << empty.error().message();
    ASSERT_TRUE(empty->has_value()) << doc;
    EXPECT_TRUE((*empty)->empty()) << doc;
  }
}

// An empty node set is enough here: "*" needs no nodes and expands to one IPv4 and one IPv6 prefix
// covering everything.
TEST(CompilePolicy, AllowAll) {
  auto rules = CompilePolicy(MustParse(R"({"acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"]}]})"), {});
  ASSERT_TRUE(rules);
  ASSERT_EQ((*rules)->size(), 1u);
  const FilterRule& r = (**rules)[0];
  EXPECT_EQ(Texts(r.SrcCIDRs), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(Texts(r.DstCIDRs), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(r.DstPorts, (std::vector<PortRange>{{0, 65535}}));
}

TEST(CompilePolicy, OnlyExactAcceptCountsAndOrderIsKept) {
  Policy p = MustParse(R"({"acls": [
    {"action": "Accept", "src": ["!!"], "dst": ["nonsense"]},
    {"action": "deny", "src": ["!!"], "dst": ["nonsense"]},
    {"action": "accept", "src": ["tag:web", "bob@example.com"], "dst": ["10.0.0.1:1", "tag:none:2", "10.0.0.2:3"]},
    {"src": ["!!"]},
    {"action": "accept", "src": ["nobody@example.com"], "dst": ["10.0.0.3:4"]},
    {"action": "accept", "src": ["10.0.0.9"], "dst": ["10.0.0.4:5", "10.0.0.4:5"]}
  ]})");
  auto rules = CompilePolicy(p, Mesh());
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ((*rules)->size(), 4u);
  const auto& rs = **rules;
  // Src order follows entry order: tag:web's two addresses, then bob's.
  EXPECT_EQ(Texts(rs[0].SrcCIDRs), (std::vector<std::string>{"100.64.0.1/32", "100.64.0.2/32", "100.64.0.3/32"}));
  EXPECT_EQ(Texts(rs[0].DstCIDRs), (std::vector<std::string>{"10.0.0.1/32"}));
  EXPECT_EQ(rs[0].DstPorts[0], (PortRange{1, 1}));
  // tag:none resolves to nothing and emits nothing; the next dst follows.
  EXPECT_EQ(Texts(rs[1].DstCIDRs), (std::vector<std::string>{"10.0.0.2/32"}));
  EXPECT_EQ(rs[1].SrcCIDRs, rs[0].SrcCIDRs);
  // Nothing is merged: the same destination twice is two rules.
  EXPECT_EQ(rs[2], rs[3]);
  EXPECT_EQ(Texts(rs[2].SrcCIDRs), (std::vector<std::string>{"10.0.0.9/32"}));
  EXPECT_EQ(rs[2].DstPorts[0], (PortRange{5, 5}));

  // Strictly, the unknown tag and owner are refused, in entry order.
  auto st = ValidatePolicy(p, Mesh());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "acl: resolve dst: unknown tag \"tag:none\": no node carries it and tagOwners does not declare it");
}

// Every src identity is resolved before any dst is looked at, so "x" fails before the port-less
// "y" is examined.
TEST(CompilePolicy, SrcFailsBeforeDst) {
  Policy p = MustParse(R"({"acls": [{"action": "accept", "src": ["x"], "dst": ["y"]}]})");
  auto rules = CompilePolicy(p, {});
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(), "acl: resolve src: cannot resolve identity \"x\"");
}

// Strict mode refuses an owner that has no nodes; lenient mode drops that owner and keeps
// tag:web's two addresses.
TEST(CompilePolicy, OwnerRemovedLaterCompiles) {
  Policy p = MustParse(R"({"acls": [{"action": "accept", "src": ["dave@example.com", "tag:web"], "dst": ["*:22"]}]})");
  std::vector<NodeInfo> with = Mesh();
  with.push_back(MakeNodeInfo("k5", "100.64.0.5", "dave@example.com", ""));
  EXPECT_TRUE(ValidatePolicy(p, with));
  auto st = ValidatePolicy(p, Mesh());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "acl: resolve src: unknown user \"dave@example.com\": no node belongs to it");
  // After dave's last node is gone, compilation still works and dave adds nothing.
  auto rules = CompilePolicy(p, Mesh());
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ((*rules)->size(), 1u);
  EXPECT_EQ(Texts((**rules)[0].SrcCIDRs), (std::vector<std::string>{"100.64.0.1/32", "100.64.0.2/32"}));
}

// A group is recorded as unfinished before its members are expanded, and meeting it again while
// unfinished is the error. The error names the group met again: for b→c→a→b that is group:b, and
// for a→b→b it is group:b as well.
TEST(CompilePolicy, GroupsThatContainThemselvesAreRefused) {
  struct Case {
    std::string groups, src, err;
  };
  const Case cases[] = {
      {R"("group:a": ["group:a"])", "group:a", "group \"group:a\" contains itself"},
      {R"("group:a": ["10.0.0.1", "group:b"], "group:b": ["group:c"], "group:c": ["group:a"])", "group:b",
       "group \"group:b\" contains itself"},
      {R"("group:a": ["group:b"], "group:b": ["group:b"])", "group:a", "group \"group:b\" contains itself"},
  };
  for (const auto& c : cases) {
    Policy p = MustParse("{\"groups\": {" + c.groups + R"(}, "acls": [{"action": "accept", "src": [")" + c.src +
                         R"("], "dst": ["*:*"]}]})");
    auto rules = CompilePolicy(p, {});
    ASSERT_FALSE(rules) << c.groups;
    EXPECT_EQ(rules.error().message(), "acl: resolve src: " + c.err);
    auto st = ValidatePolicy(p, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "acl: resolve src: " + c.err);
  }
  // A group used twice (a diamond) is not a cycle.
  Policy diamond = MustParse(R"({"groups": {"group:top": ["group:l", "group:r"], "group:l": ["group:x"],
      "group:r": ["group:x"], "group:x": ["10.0.0.1"]},
      "acls": [{"action": "accept", "src": ["group:top", "group:x"], "dst": ["group:top:1"]}]})");
  auto rules = CompilePolicy(diamond, {});
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_EQ(Texts((**rules)[0].SrcCIDRs), (std::vector<std::string>(3, "10.0.0.1/32")));
  EXPECT_EQ(Texts((**rules)[0].DstCIDRs), (std::vector<std::string>(2, "10.0.0.1/32")));
}

// 50000 nested groups are expanded on an explicit stack. Pointing the last group back at g0 closes
// a loop, and the error names g0.
TEST(CompilePolicy, DeepAndExplosiveGroups) {
  // A long chain of nested groups is expanded without deep recursion.
  const int depth = 50000;
  Policy chain;
  for (int i = 0; i < depth; ++i) {
    chain.Groups["group:g" + std::to_string(i)] = {i + 1 < depth ? "group:g" + std::to_string(i + 1) : "10.0.0.1"};
  }
  chain.ACLs.push_back({"accept", {"group:g0"}, {"*:*"}});
  auto rules = CompilePolicy(chain, {});
  ASSERT_TRUE(rules) << rules.error().message();
  EXPECT_EQ(Texts((**rules)[0].SrcCIDRs), (std::vector<std::string>{"10.0.0.1/32"}));
  chain.Groups["group:g" + std::to_string(depth - 1)] = {"group:g0"};
  auto loop = CompilePolicy(chain, {});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "acl: resolve src: group \"group:g0\" contains itself");

  // Each level doubles the one below: 2^40 addresses are refused, not built.
  std::string doubling;
  for (int i = 0; i < 40; ++i) {
    doubling += "\"group:d" + std::to_string(i) + "\": [\"group:d" + std::to_string(i + 1) + "\", \"group:d" +
                std::to_string(i + 1) + "\"],";
  }
  doubling += R"("group:d40": ["10.0.0.1"])";
  Policy boom = MustParse("{\"groups\": {" + doubling +
                          R"(}, "acls": [{"action": "accept", "src": ["group:d0"], "dst": ["*:*"]}]})");
  auto refused = CompilePolicy(boom, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "acl: resolve src: group \"group:d21\" expands to more than 262144 addresses");
}

// d0 holds exactly 2^18 addresses, which is allowed. Each destination adds 262144 + 1 to the
// total: after 15 rules the total is 3932175, and the 16th brings it to 4194320, above 4194304, so
// 20 destinations are enough to be refused.
TEST(CompilePolicy, TotalSizeIsBounded) {
  // 2^18 addresses in one group, copied into one rule per destination.
  Policy p;
  for (int i = 0; i < 18; ++i) {
    const std::string next = "group:d" + std::to_string(i + 1);
    p.Groups["group:d" + std::to_string(i)] = {next, next};
  }
  p.Groups["group:d18"] = {"10.0.0.1"};
  ACLEntry entry{"accept", {"group:d0"}, {}};
  for (int i = 0; i < 20; ++i) entry.Dst.push_back("10.0.0.2:" + std::to_string(i));
  p.ACLs.push_back(entry);
  auto rules = CompilePolicy(p, {});
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(), "acl: policy expands to more than 4194304 addresses");
}

// The example of the policy-language documentation.
TEST(CompilePolicy, DocumentedExample) {
  Policy p = MustParse(R"({
  // Named sets of identities. A group may contain other groups, but never
  // itself (directly or through other groups).
  "groups": {
    "group:eng": ["alice@example.com", "bob@example.com"],
    "group:oncall": ["group:eng", "tag:monitor"]
  },
  // Named address blocks; values must be CIDR text (address/length).
  "hosts": {
    "office-lan": "192.168.10.0/24",
    "db": "10.0.5.20/32"
  },
  // Declares tags; only the keys matter.
  "tagOwners": {
    "tag:web": [], "tag:db": [], "tag:monitor": []
  },
  // The rules, in order. Only entries whose action is exactly "accept" count.
  "acls": [
    {"action": "accept", "src": ["group:eng"],  "dst": ["tag:web:80", "tag:web:443"]},
    {"action": "accept", "src": ["tag:web"],    "dst": ["tag:db:5432", "db:5432"]},
    {"action": "accept", "src": ["group:oncall"], "dst": ["*:22", "office-lan:*"]},
    {"action": "accept", "src": ["fd00::/8"],   "dst": ["fd00::1:8000-8100"]}
  ],
  // When true, nodes of this mesh get no relay credentials.
  "disableRelay": false
})");
  std::vector<NodeInfo> nodes = {MakeNodeInfo("a", "100.64.0.1", "alice@example.com", ""),
                                 MakeNodeInfo("b", "100.64.0.2", "bob@example.com", ""),
                                 MakeNodeInfo("w", "100.64.0.3", "ops@example.com", "tag:web")};
  // The strict check passes because tag:db and tag:monitor, which no node carries, are declared in
  // tagOwners.
  EXPECT_TRUE(ValidatePolicy(p, nodes));
  auto rules = CompilePolicy(p, nodes);
  ASSERT_TRUE(rules) << rules.error().message();
  // tag:db carries no node: its destination emits nothing.
  ASSERT_EQ((*rules)->size(), 6u);
  EXPECT_EQ((**rules)[5].DstPorts[0], (PortRange{8000, 8100}));
  EXPECT_EQ(Texts((**rules)[5].DstCIDRs), (std::vector<std::string>{"fd00::1/128"}));
}

// Tags are split on commas and trimmed, with empty pieces dropped; an empty or unparseable address
// gives a node with no IPs.
TEST(NodeInfo, FromColumns) {
  NodeInfo n = MakeNodeInfo("key", "100.64.0.7", "alice@example.com", " tag:a,, tag:b ,");
  EXPECT_EQ(n.NodeKey, "key");
  ASSERT_EQ(n.IPs.size(), 1u);
  EXPECT_EQ(n.IPs[0].String(), "100.64.0.7");
  EXPECT_EQ(n.User, "alice@example.com");
  EXPECT_EQ(n.Tags, (std::vector<std::string>{"tag:a", "tag:b"}));
  EXPECT_TRUE(MakeNodeInfo("k", "", "u", "").IPs.empty());
  EXPECT_TRUE(MakeNodeInfo("k", "not an address", "u", "").IPs.empty());
  EXPECT_TRUE(SplitTags("").empty());
}

TEST(Evaluate, AnyPortAndPrefixes) {
  auto P = [](std::string_view s) { return *Prefix::Parse(s); };
  auto A = [](std::string_view s) { return *Addr::Parse(s); };
  std::vector<FilterRule> rules = {
      {{P("100.64.0.1/32")}, {P("10.0.0.0/24"), P("100.64.0.2/32")}, {{22, 22}}},
      {{P("fd00::/8")}, {P("0.0.0.0/0")}, {{0, 65535}}},
  };
  struct Case {
    std::string src, dst;
    bool want;
  };
  const Case any[] = {
      {"100.64.0.1", "100.64.0.2", true}, {"100.64.0.1", "10.0.0.200", true}, {"100.64.0.2", "100.64.0.1", false},
      {"100.64.0.1", "10.0.1.1", false},  {"fd12::1", "1.2.3.4", true},       {"fd12::1", "fd00::1", false},
      {"1.2.3.4", "1.2.3.4", false},
  };
  for (const auto& c : any) EXPECT_EQ(EvaluateAnyPort(rules, A(c.src), A(c.dst)), c.want) << c.src << " " << c.dst;
  EXPECT_FALSE(EvaluateAnyPort({}, A("1.2.3.4"), A("1.2.3.4")));

  const Case pref[] = {
      {"100.64.0.0/24", "10.0.0.128/25", true},  // both sides overlap, neither contains
      {"100.64.0.1/32", "10.0.0.0/8", true},    {"100.64.0.2/32", "10.0.0.0/8", false},
      {"100.64.0.1/32", "10.0.1.0/24", false},  {"fd00:1::/32", "192.168.0.0/16", true},
  };
  for (const auto& c : pref) EXPECT_EQ(PrefixesMayTalk(rules, P(c.src), P(c.dst)), c.want) << c.src << " " << c.dst;

  EXPECT_TRUE(routesMayTalk(rules, A("100.64.0.1"), {P("10.0.0.0/16")}));    // addr -> route
  EXPECT_FALSE(routesMayTalk(rules, A("100.64.0.2"), {P("10.0.0.0/16")}));   // nothing either way
  EXPECT_TRUE(routesMayTalk(rules, A("100.64.0.2"), {P("100.64.0.0/30")}));  // route -> addr
  EXPECT_FALSE(routesMayTalk(rules, A("100.64.0.1"), {}));
}

}  // namespace
}  // namespace korvel::acl
