/*
 * Tests the route rules and text forms. Covered are the order in which ParseOne's rules report,
 * Validate's count limit, dedup and sort, and the Parse, Join and Strings forms. Also covered are
 * the lenient reading of stored columns, the sentinel errors, and a randomised run that mutates
 * route texts and checks that every accepted route keeps the rules.
 */
#include "pkg/routes/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace korvel::routes {
namespace {

// Renders prefixes to text, so results compare as plain string lists.
std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(ParseOne, RulesInOrder) {
  struct Case {
    std::string in;
    std::string want;  // accepted prefix text, or the error message
    bool ok;
  };
  // Each case holds either an accepted prefix text or the exact error message. For a text that
  // breaks several rules, the order of the checks in ParseOne decides which message appears.
  const Case cases[] = {
      {"192.168.1.0/24", "192.168.1.0/24", true},
      {" 192.168.1.0/24", "192.168.1.0/24", true},
      {"192.168.1.0/24\t ", "192.168.1.0/24", true},
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"192.168.1.7/32", "192.168.1.7/32", true},
      {"100.128.0.0/16", "100.128.0.0/16", true},  // just outside the mesh range
      {"100.63.255.0/24", "100.63.255.0/24", true},
      {"192.168.1.1/24", "route \"192.168.1.1/24\" has host bits set; did you mean 192.168.1.0/24?", false},
      {"10.1.2.3/24", "route \"10.1.2.3/24\" has host bits set; did you mean 10.1.2.0/24?", false},
      {"10.0.0.0/7", "route \"10.0.0.0/7\" is too broad: a subnet route is a LAN, not an exit node", false},
      {"0.0.0.0/0", "route \"0.0.0.0/0\" is too broad: a subnet route is a LAN, not an exit node", false},
      // Host bits are reported before the length.
      {"10.0.0.1/4", "route \"10.0.0.1/4\" has host bits set; did you mean 0.0.0.0/4?", false},
      {"100.64.5.0/24", "route \"100.64.5.0/24\" overlaps the mesh range 100.64.0.0/10", false},
      {"100.0.0.0/8", "route \"100.0.0.0/8\" overlaps the mesh range 100.64.0.0/10", false},
      {"100.127.255.255/32", "route \"100.127.255.255/32\" overlaps the mesh range 100.64.0.0/10", false},
      {"fd00::/64", "route \"fd00::/64\": only IPv4 prefixes can be routed", false},
      {"::ffff:10.0.0.0/120", "route \"::ffff:10.0.0.0/120\": only IPv4 prefixes can be routed", false},
      {"192.168.1.0", "route \"192.168.1.0\" is not a CIDR prefix", false},
      {" 192.168.1.0 ", "route \"192.168.1.0\" is not a CIDR prefix", false},  // the trimmed text is quoted
      {"", "route \"\" is not a CIDR prefix", false},
      {"lan", "route \"lan\" is not a CIDR prefix", false},
      {"10.0.0.0/33", "route \"10.0.0.0/33\" is not a CIDR prefix", false},
      {"10.0.0.0/24,10.0.1.0/24", "route \"10.0.0.0/24,10.0.1.0/24\" is not a CIDR prefix", false},
      {"a\"b", "route \"a\\\"b\" is not a CIDR prefix", false},
  };
  // The ASSERT stops at the first case whose success differs from the expectation, so the next
  // check never reads the wrong side of the result.
  for (const auto& c : cases) {
    auto r = ParseOne(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->String(), c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(Validate, DedupSortAndLimits) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
    std::string err;
  };
  // 33 identical entries are over the limit as counted, even though they would dedup to one.
  std::vector<std::string> same33(33, "10.0.0.0/24");
  std::vector<std::string> distinct32;
  // 32 distinct routes with a descending third octet, exactly at the limit. sorted32 is the
  // expected ascending result.
  for (int i = 0; i < 32; ++i) distinct32.push_back("10.0." + std::to_string(31 - i) + ".0/24");
  std::vector<std::string> sorted32;
  for (int i = 0; i < 32; ++i) sorted32.push_back("10.0." + std::to_string(i) + ".0/24");
  // 33 unparseable entries: getting the count error rather than a parse error shows that the count
  // is checked first.
  std::vector<std::string> bad33(33, "not a route");
  const Case cases[] = {
      {{"10.0.2.0/24", "10.0.1.0/24", "10.0.2.0/24"}, {"10.0.1.0/24", "10.0.2.0/24"}, ""},
      {{"10.0.0.0/16", "10.0.0.0/8"}, {"10.0.0.0/8", "10.0.0.0/16"}, ""},
      {{"192.168.0.0/16", " 10.0.0.0/8 "}, {"10.0.0.0/8", "192.168.0.0/16"}, ""},
      {{}, {}, ""},
      {distinct32, sorted32, ""},
      {same33, {}, "33 routes advertised, at most 32 allowed"},
      // The count is checked before any entry is parsed.
      {bad33, {}, "33 routes advertised, at most 32 allowed"},
      // The first refused entry's error, unchanged.
      {{"10.0.0.0/8", "10.0.0.1/8", "x"}, {}, "route \"10.0.0.1/8\" has host bits set; did you mean 10.0.0.0/8?"},
  };
  for (const auto& c : cases) {
    auto r = Validate(c.in);
    // A non-empty err means the case must fail with exactly that message.
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Texts(*r), c.want);
  }
}

TEST(Routes, TextForms) {
  // Empty pieces from doubled and trailing commas are dropped, and the rest are trimmed.
  EXPECT_EQ(Parse(" 10.0.0.0/24 ,, 192.168.1.0/24,"), (std::vector<std::string>{"10.0.0.0/24", "192.168.1.0/24"}));
  EXPECT_TRUE(Parse("").empty());
  EXPECT_TRUE(Parse(" , ").empty());

  auto rs = *Validate({"192.168.1.0/24", "10.0.0.0/24"});
  // Join follows Validate's sorted order, not the input order.
  EXPECT_EQ(Join(rs), "10.0.0.0/24,192.168.1.0/24");
  EXPECT_EQ(Join({}), "");
  ASSERT_TRUE(Strings(rs));
  EXPECT_EQ(*Strings(rs), (std::vector<std::string>{"10.0.0.0/24", "192.168.1.0/24"}));
  EXPECT_FALSE(Strings({}).has_value());  // no list, not an empty one

  // P dereferences the parse result, so every text passed to it here is a valid prefix.
  auto P = [](std::string_view s) { return *Prefix::Parse(s); };
  // With the same address, the shorter prefix sorts first.
  EXPECT_TRUE(comparePrefixes(P("10.0.0.0/8"), P("10.0.0.0/16")) < 0);
  EXPECT_TRUE(comparePrefixes(P("9.0.0.0/24"), P("10.0.0.0/8")) < 0);
  EXPECT_TRUE(comparePrefixes(P("10.0.1.0/24"), P("10.0.0.0/16")) > 0);
  EXPECT_TRUE(comparePrefixes(P("10.0.1.0/24"), P("10.0.1.0/24")) == 0);
}

TEST(ParseStoredRoutes, KeepsOrderAndDropsRefused) {
  struct Case {
    std::string stored;
    std::vector<std::string> want;
  };
  // Each case lists the routes expected, in stored order.
  const Case cases[] = {
      {"", {}},
      {",,  ,", {}},
      {"10.0.0.0/24,192.168.1.0/24", {"10.0.0.0/24", "192.168.1.0/24"}},
      // Stored order, duplicates kept.
      {"192.168.1.0/24,10.0.0.0/24,192.168.1.0/24", {"192.168.1.0/24", "10.0.0.0/24", "192.168.1.0/24"}},
      // Entries that no longer pass are dropped without an error.
      {"10.0.0.0/24,100.64.1.0/24,10.0.0.1/24,junk,0.0.0.0/0, 192.168.1.0/24 ", {"10.0.0.0/24", "192.168.1.0/24"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Texts(parseStoredRoutes(c.stored)), c.want) << c.stored;
  // No count limit on reading.
  std::string many;
  for (int i = 0; i < 40; ++i) many += (i ? "," : "") + std::string("10.1.") + std::to_string(i) + ".0/24";
  // All 40 routes read back, although Validate would refuse more than 32.
  EXPECT_EQ(parseStoredRoutes(many).size(), 40u);
}

TEST(Routes, Sentinels) {
  EXPECT_STREQ(ErrRouteNotAdvertised.text, "route is not advertised by this node");
  EXPECT_STREQ(ErrRouteOverlapsApproved.text, "route overlaps one approved for another node");
  // Is finds the sentinel through both the wrap and the added detail.
  Error e = Error::Wrap("approve", Error::Sentinelf(ErrRouteNotAdvertised, "10.0.0.0/24"));
  EXPECT_TRUE(Is(e, ErrRouteNotAdvertised));
  EXPECT_FALSE(Is(e, ErrRouteOverlapsApproved));
  EXPECT_EQ(MeshRange().String(), "100.64.0.0/10");
}

// Random and mutated route texts and lists never crash or hang, and every
// accepted route satisfies the rules it was checked against.
TEST(Routes, RandomTextsAreHandled) {
  // A fixed seed makes the 5000 rounds the same on every run.
  std::mt19937 rng(7);
  const std::string seeds[] = {"10.0.0.0/8", "192.168.1.0/24",     "100.64.0.0/10",   "fd00::/64",
                               "0.0.0.0/0",  "::ffff:1.2.3.4/128", " 172.16.0.0/12 ", "1.2.3.4"};
  const std::string alphabet = "0123456789./:abcdef%, \tx-";
  for (int iter = 0; iter < 5000; ++iter) {
    std::string s = seeds[rng() % std::size(seeds)];
    // Each round makes 1 to 4 edits. An edit inserts a character from the alphabet, deletes one,
    // or overwrites one with any byte value.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // pos may equal the size, which is a valid insert position. Delete and overwrite skip that
      // position.
      size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0:
          s.insert(s.begin() + static_cast<long>(pos), alphabet[rng() % alphabet.size()]);
          break;
        case 1:
          if (pos < s.size()) s.erase(pos, 1);
          break;
        default:
          if (pos < s.size()) s[pos] = static_cast<char>(rng() % 256);
      }
    }
    auto r = ParseOne(s);
    if (r) {
      // An accepted route must meet every rule ParseOne checks, and its printed form must parse
      // back to the same text.
      EXPECT_TRUE(r->addr().Is4()) << s;
      EXPECT_EQ(r->Masked(), *r) << s;
      EXPECT_GE(r->Bits(), 8) << s;
      EXPECT_FALSE(r->Overlaps(MeshRange())) << s;
      EXPECT_EQ(ParseOne(r->String())->String(), r->String());
    } else {
      EXPECT_FALSE(r.error().message().empty());
    }
    // A text that ParseOne accepts must read back twice from the doubled stored form.
    auto stored = parseStoredRoutes(s + "," + s);
    if (r) {
      EXPECT_EQ(stored.size(), 2u) << s;
    }
    // Any list that Validate accepts must come back sorted.
    auto v = Validate(Parse(s));
    if (v) {
      EXPECT_TRUE(std::is_sorted(v->begin(), v->end()));
    }
  }
}

}  // namespace
}  // namespace korvel::routes
