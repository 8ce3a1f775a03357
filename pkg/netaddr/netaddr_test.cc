/*
 * Tests the address and prefix types only through their public parsers, accessors and operators.
 * Each table-driven test checks that the optional-returning parser and the Result-returning one
 * accept exactly the same inputs, that refusals begin with the quoted input, and that accepted
 * text prints in canonical form and parses back to an equal value. Later tests cover family
 * separation, sort order, masking, containment and overlap, a seeded random comparison against a
 * bit-by-bit reference, and the three host:port splitters. The tests share no state; each builds
 * its values from literal text.
 */
#include "pkg/netaddr/netaddr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace korvel::netaddr {
namespace {

TEST(Addr, ParseAndText) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
    // Expected BitLen for accepted inputs; refused cases leave it at 0 and never reach the
    // comparison.
    int bits = 0;
  };
  const Case cases[] = {
      {"100.64.0.1", "100.64.0.1", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"fd00::1", "fd00::1", 128},
      {"FD00:0:0:0:0:0:0:1", "fd00::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128},           // longest run wins
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1", 128},  // a single zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"::1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7", 128},
      {"0001:02:003:4::", "1:2:3:4::", 128},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 128},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"fe80::1%eth0", "fe80::1", 128},  // zone dropped
      {"", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.256", ""},
      {"01.2.3.4", ""},
      {"1.2.3.4 ", ""},
      {" 1.2.3.4", ""},
      {"1..3.4", ""},
      {"1.2.3.", ""},
      {"1.2.3.4%eth0", ""},
      {"1.2.3.4/32", ""},
      {"-1.2.3.4", ""},
      {"1.2.3.1000", ""},
      {":::", ""},
      {":1::", ""},
      {"1:::2", ""},
      {"1::2::3", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7:8::", ""},
      {"::1:2:3:4:5:6:7:8", ""},
      {"12345::", ""},
      {"g::", ""},
      {"1:", ""},
      {"fe80::1%", ""},
      {"%eth0", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"::1.2.3", ""},
      {"::1.2.3.4:5", ""},
      {"::ffff:1.2.3.04", ""},
      {"localhost", ""},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    auto r = ParseAddr(c.in);
    // Both parsers must agree on acceptance, so the Result form cannot drift from Addr::Parse.
    EXPECT_EQ(a.has_value(), r.has_value()) << c.in;
    if (c.want.empty()) {
      EXPECT_FALSE(a) << c.in << " parsed as " << a->String();
      if (!r) {
        // rfind at position 0 is a starts-with test: only the quoted-input prefix is pinned, not
        // the reason after it. The !r guard keeps a disagreement already reported above from
        // calling error() on a success.
        EXPECT_EQ(r.error().message().rfind("invalid IP address \"" + c.in + "\": ", 0), 0u) << r.error().message();
      }
      continue;
    }
    // ASSERT ends this test on a failed accepted case, so a-> below never touches an empty
    // optional.
    ASSERT_TRUE(a) << c.in << ": " << r.error().message();
    EXPECT_EQ(a->String(), c.want) << c.in;
    EXPECT_EQ(a->BitLen(), c.bits) << c.in;
    // Text form parses back to the same address.
    EXPECT_EQ(Addr::Parse(a->String()), a) << c.in;
  }
}

TEST(Addr, FamiliesAndOrder) {
  Addr v4 = *Addr::Parse("1.2.3.4");
  Addr mapped = *Addr::Parse("::ffff:1.2.3.4");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_FALSE(Addr().IsValid());
  EXPECT_EQ(Addr().String(), "invalid IP");

  // The input interleaves families and numeric order so that the sort, not the input order,
  // produces the expected list.
  std::vector<std::string> texts = {"::1", "10.0.0.2", "10.0.0.1", "::", "9.255.255.255", "fd00::"};
  std::vector<Addr> as;
  for (auto& t : texts) as.push_back(*Addr::Parse(t));
  std::sort(as.begin(), as.end());
  std::vector<std::string> got;
  for (auto& a : as) got.push_back(a.String());
  EXPECT_EQ(got, (std::vector<std::string>{"9.255.255.255", "10.0.0.1", "10.0.0.2", "::", "::1", "fd00::"}));
}

TEST(Prefix, ParseStrict) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  // The prefix length is bounded by the family (33 and 129 are refused). A sign, a leading zero,
  // whitespace or a second slash is refused. A zone is refused here even though Addr::Parse
  // accepts and drops one.
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8"},  // host bits kept
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"100.64.0.1/32", "100.64.0.1/32"},
      {"fd00::/8", "fd00::/8"},
      {"fd00::1/128", "fd00::1/128"},
      {"::ffff:1.2.3.0/120", "::ffff:1.2.3.0/120"},
      {"10.0.0.0", ""},
      {"10.0.0.0/", ""},
      {"10.0.0.0/33", ""},
      {"10.0.0.0/-1", ""},
      {"10.0.0.0/+8", ""},
      {"10.0.0.0/08", ""},
      {"10.0.0.0/8 ", ""},
      {" 10.0.0.0/8", ""},
      {"10.0.0.0/8/8", ""},
      {"fd00::/129", ""},
      {"fe80::1%eth0/64", ""},  // zones are refused in prefixes
      {"/8", ""},
      {"x/8", ""},
      {"10.0.0.0/1000", ""},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.in);
    auto r = ParsePrefix(c.in);
    EXPECT_EQ(p.has_value(), r.has_value()) << c.in;
    if (c.want.empty()) {
      EXPECT_FALSE(p) << c.in;
      if (!r) {
        EXPECT_EQ(r.error().message().rfind("invalid CIDR \"" + c.in + "\": ", 0), 0u) << r.error().message();
      }
      continue;
    }
    ASSERT_TRUE(p) << c.in << ": " << r.error().message();
    EXPECT_EQ(p->String(), c.want);
  }
  // The table only checks the message prefix; this pins the exact reason for a missing slash.
  EXPECT_EQ(ParsePrefix("10.0.0.0").error().message(), "invalid CIDR \"10.0.0.0\": no '/'");
}

TEST(Prefix, MaskedContainsOverlaps) {
  // Both helpers dereference the parse result, so every literal passed to them must be valid.
  auto P = [](std::string_view s) { return *Prefix::Parse(s); };
  auto A = [](std::string_view s) { return *Addr::Parse(s); };
  EXPECT_EQ(P("10.1.2.3/24").Masked().String(), "10.1.2.0/24");
  EXPECT_EQ(P("10.1.2.3/0").Masked().String(), "0.0.0.0/0");
  EXPECT_EQ(P("10.1.2.3/32").Masked().String(), "10.1.2.3/32");
  EXPECT_EQ(P("fd00::ff:1/120").Masked().String(), "fd00::ff:0/120");
  // /65 keeps all of the high word and the top bit of the low word. In 305 the fifth group 0x0004
  // has that bit clear, so the whole low word becomes zero. In 306 the fifth group 0xffff keeps
  // only that bit, giving 8000.
  EXPECT_EQ(P("fd00:1:2:3:4:5:6:7/65").Masked().String(), "fd00:1:2:3::/65");
  EXPECT_EQ(P("fd00:1:2:3:ffff:5:6:7/65").Masked().String(), "fd00:1:2:3:8000::/65");
  EXPECT_EQ(P("10.1.2.3/24").First().String(), "10.1.2.0");
  // Last sets every host bit, so a /24 ends at .255 and fd00::/16 ends in seven ffff groups.
  EXPECT_EQ(P("10.1.2.3/24").Last().String(), "10.1.2.255");
  EXPECT_EQ(P("fd00::/16").Last().String(), "fd00:ffff:ffff:ffff:ffff:ffff:ffff:ffff");

  struct ContainsCase {
    std::string prefix, addr;
    bool want;
  };
  const ContainsCase contains[] = {
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "1.2.3.4", false},
      {"::/0", "::ffff:1.2.3.4", true},
      {"1.2.3.0/24", "::ffff:1.2.3.4", false},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.9.9.9/8", "10.0.0.1", true},  // host bits of the prefix do not matter
      {"192.168.1.5/32", "192.168.1.5", true},
      {"192.168.1.5/32", "192.168.1.4", false},
      {"fd00::/8", "fdff::1", true},
      {"fd00::/8", "fe00::1", false},
      {"fd00::1/128", "fd00::1", true},
      {"fd00::1/127", "fd00::", true},
      {"fd00::1/127", "fd00::2", false},
      {"fd00::/64", "fd00::ffff:ffff:ffff:ffff", true},
      {"fd00::/64", "fd00:0:0:1::", false},
  };
  for (const auto& c : contains) {
    EXPECT_EQ(Contains(P(c.prefix), A(c.addr)), c.want) << c.prefix << " " << c.addr;
  }

  struct OverlapCase {
    std::string a, b;
    bool want;
  };
  const OverlapCase overlaps[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.0.0.0/16", "10.0.0.0/24", true},
      {"10.0.0.0/24", "10.0.1.0/24", false},
      {"100.0.0.0/8", "100.64.0.0/10", true},
      {"100.64.5.0/24", "100.64.0.0/10", true},
      {"100.128.0.0/16", "100.64.0.0/10", false},
      {"0.0.0.0/0", "::/0", false},
      {"192.168.1.0/24", "192.168.1.5/32", true},
      {"fd00::/8", "fd12::/16", true},
      {"fd00::/16", "fd01::/16", false},
  };
  // Each pair is checked in both orders, so Overlaps has to be symmetric.
  for (const auto& c : overlaps) {
    EXPECT_EQ(Overlaps(P(c.a), P(c.b)), c.want) << c.a << " " << c.b;
    EXPECT_EQ(Overlaps(P(c.b), P(c.a)), c.want) << c.b << " " << c.a;
  }
  // A default Prefix has length -1 and contains or overlaps nothing. Length 33 on an IPv4 address
  // makes the constructor produce that same invalid state.
  EXPECT_FALSE(Prefix().Contains(A("1.2.3.4")));
  EXPECT_FALSE(Prefix().Overlaps(P("0.0.0.0/0")));
  EXPECT_FALSE(Prefix(A("1.2.3.4"), 33).IsValid());
  EXPECT_EQ(Prefix::Host(A("fd00::1")).String(), "fd00::1/128");
}

TEST(Prefix, OrderAddressThenLength) {
  std::vector<Prefix> ps;
  for (auto t : {"10.0.0.0/16", "10.0.0.0/8", "9.0.0.0/8", "::/0", "10.0.1.0/24"}) ps.push_back(*Prefix::Parse(t));
  std::sort(ps.begin(), ps.end());
  std::vector<std::string> got;
  for (auto& p : ps) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"9.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16", "10.0.1.0/24", "::/0"}));
}

// Containment computed bit by bit agrees with the masked comparison, and
// text round-trips, for random addresses and lengths of both families.
TEST(Prefix, RandomAgainstBitwiseReference) {
  // The fixed seed makes any failure reproducible from the printed values.
  std::mt19937_64 rng(42);
  // bit numbers from the most significant end: IPv4 bits come from V4Value, and IPv6 bits 0..63
  // from Hi and 64..127 from Lo.
  auto bit = [](Addr a, int i) {  // i-th bit from the top
    if (a.Is4()) return (a.V4Value() >> (31 - i)) & 1;
    return static_cast<uint32_t>(i < 64 ? (a.Hi() >> (63 - i)) & 1 : (a.Lo() >> (127 - i)) & 1);
  };
  for (int iter = 0; iter < 5000; ++iter) {
    bool v4 = rng() & 1;
    Addr base = v4 ? Addr::V4(static_cast<uint32_t>(rng())) : Addr::V6(rng(), rng());
    Addr other = base;
    // Flip one random bit (often near the prefix boundary) of a copy.
    int flip = static_cast<int>(rng() % base.BitLen());
    if (v4)
      other = Addr::V4(base.V4Value() ^ (1u << (31 - flip)));
    else if (flip < 64)
      other = Addr::V6(base.Hi() ^ (uint64_t{1} << (63 - flip)), base.Lo());
    else
      other = Addr::V6(base.Hi(), base.Lo() ^ (uint64_t{1} << (127 - flip)));
    // len covers 0..BitLen inclusive, so /0 and host prefixes both occur. Since exactly one bit
    // differs, containment holds exactly when flip >= len. For example, IPv4 with flip 5 and len 8
    // is not contained.
    int len = static_cast<int>(rng() % (base.BitLen() + 1));
    // p is built from the unmasked base, so containment has to ignore host bits.
    Prefix p(base, len);
    bool want = true;
    for (int i = 0; i < len; ++i) want = want && bit(base, i) == bit(other, i);
    EXPECT_EQ(p.Contains(other), want) << p.String() << " " << other.String();
    EXPECT_TRUE(p.Contains(base));
    EXPECT_TRUE(p.Masked().Contains(base));
    // String keeps host bits and the length, so parsing the text must reproduce p exactly.
    EXPECT_EQ(Prefix::Parse(p.String()), p) << p.String();
    EXPECT_EQ(Addr::Parse(other.String()), other) << other.String();
    // q has an independent random length. The reference overlap is that either prefix contains the
    // other's first address.
    Prefix q(other, static_cast<int>(rng() % (base.BitLen() + 1)));
    bool ov = p.Contains(q.Masked().addr()) || q.Contains(p.Masked().addr());
    EXPECT_EQ(p.Overlaps(q), ov) << p.String() << " " << q.String();
  }
}

// HostOf falls back to the whole text when the split fails, so "[::1]" keeps its brackets while
// "[2001:db8::1]:443" loses them.
TEST(HostPort, StrictSplitAndHostOf) {
  struct Case {
    std::string in;
    bool splits;
    std::string host, port, hostOf;
  } cases[] = {
      {"10.0.0.1:80", true, "10.0.0.1", "80", "10.0.0.1"},
      {"[2001:db8::1]:443", true, "2001:db8::1", "443", "2001:db8::1"},
      {":4430", true, "", "4430", ""},
      {"localhost:", true, "localhost", "", "localhost"},
      {"2001:db8::1", false, "", "", "2001:db8::1"},  // bare IPv6: no port
      {"pipe", false, "", "", "pipe"},
      {"[::1]", false, "", "", "[::1]"},
      {"[::1]x80", false, "", "", "[::1]x80"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    EXPECT_EQ(hp.has_value(), c.splits) << c.in;
    if (hp) {
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
    EXPECT_EQ(HostOf(c.in), c.hostOf) << c.in;
  }
}

// SplitListenAddress splits at the last colon and removes brackets. A text with no colon fails
// with this exact message.
TEST(HostPort, ListenAddressesTakeTheLastColon) {
  auto a = SplitListenAddress("[::1]:9000");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "::1");
  EXPECT_EQ(a->port, "9000");
  auto b = SplitListenAddress(":50051");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "");
  auto c = SplitListenAddress("localhost");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "address localhost: missing port in address");
}

}  // namespace
}  // namespace korvel::netaddr
