/*
 * Tests minting and verifying membership tokens: the token's field layout, the exact bytes the MAC
 * covers, and a table of verification outcomes. Forge builds tokens with hand-written fields, so
 * the table can check non-canonical spellings, edge expiries and malformed shapes against the
 * sentinel each one should match and, where given, its exact message.
 */
#include "pkg/relay/token.h"

#include <gtest/gtest.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"

namespace korvel::relay {
namespace {

// Base64 of 32 bytes is 44 characters, which is the "44:" length prefix in the MAC input below.
const std::string kKeyA = Base64Encode(std::string(32, 'a'));
const std::string kKeyB = Base64Encode(std::string(32, 'b'));
const Time kNow = Time::FromUnix(1740830400);  // 2025-03-01T12:00:00Z

// A token with hand-made fields and a MAC over (mesh, expiry).
std::string Forge(std::string_view secret, std::string_view key, std::string_view mesh, int64_t expiry,
                  std::string_view expiryText, bool upper = false) {
  // The MAC always covers the numeric expiry, while expiryText is what appears in the token, so a
  // different spelling of the same number still verifies.
  Mac mac = tokenMAC(secret, key, mesh, expiry);
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  if (upper)
    for (auto& c : hex) c = static_cast<char>(std::toupper(c));
  return "v1." + Base64URLEncodeRaw(mesh) + "." + std::string(expiryText) + "." + hex;
}

TEST(MembershipToken, MintAndVerify) {
  auto tok = MintMembershipToken("secret", kKeyA, "mesh/é", kNow);
  ASSERT_TRUE(tok);
  auto fields = Split(*tok, ".");
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0], "v1");
  EXPECT_EQ(fields[1], Base64URLEncodeRaw("mesh/é"));
  // The expiry is kNow plus one day of seconds.
  EXPECT_EQ(fields[2], std::to_string(kNow.Unix() + 86400));
  EXPECT_EQ(fields[3].size(), 64u);
  auto mesh = VerifyMembershipToken("secret", *tok, kKeyA, kNow);
  ASSERT_TRUE(mesh);
  EXPECT_EQ(*mesh, "mesh/é");

  // The MAC input is "2:v1" "44:<key>" "<n>:<mesh>" "<n>:<expiry>".
  std::string input = "2:v1" + std::to_string(kKeyA.size()) + ":" + kKeyA + "4:mesh10:1740916800";
  Mac mac = tokenMAC("secret", kKeyA, "mesh", 1740916800);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mac.data()), 32), HmacSha256("secret", input));
}

TEST(MembershipToken, VerificationOutcomes) {
  // An expiry equal to kNow puts the token in its last valid second.
  const int64_t exp = kNow.Unix();
  const std::string good = Forge("secret", kKeyA, "m", exp, std::to_string(exp));
  struct Case {
    std::string name;
    std::string secret;
    std::string token;
    std::string key;
    Time now;
    std::string wantMesh;  // empty with wantErr set
    const Sentinel* wantErr;
    std::string wantText;
  };
  // The same characters with a line break inserted are different text, and the MAC covers the
  // text.
  const std::string lineBreakKey = kKeyA.substr(0, 20) + "\n" + kKeyA.substr(20);
  // A case with a null wantErr must succeed with wantMesh; the "empty mesh" case expects an empty
  // mesh ID to verify.
  const Case cases[] = {
      {"valid in its last second", "secret", good, kKeyA, kNow, "m", nullptr, ""},
      {"expired one second later", "secret", good, kKeyA, kNow.Add(std::chrono::seconds(1)), "", &ErrTokenExpired,
       "relay: membership token expired at 2025-03-01T12:00:00Z"},
      {"other node key", "secret", good, kKeyB, kNow, "", &ErrTokenMismatch, "relay: membership token does not verify"},
      {"same key spelled with a line break", "secret", good, lineBreakKey, kNow, "", &ErrTokenMismatch, ""},
      {"other secret", "secret2", good, kKeyA, kNow, "", &ErrTokenMismatch, ""},
      {"secret with a trailing newline", "secret\n", good, kKeyA, kNow, "", &ErrTokenMismatch, ""},
      {"expired with a wrong MAC", "secret", good, kKeyB, kNow.Add(std::chrono::hours(48)), "", &ErrTokenMismatch, ""},
      {"empty secret", "", good, kKeyA, kNow, "", &ErrNoSecret, "relay: no membership secret configured"},
      {"upper-case MAC", "secret", Forge("secret", kKeyA, "m", exp, std::to_string(exp), true), kKeyA, kNow, "m",
       nullptr, ""},
      {"plus sign and leading zeros", "secret", Forge("secret", kKeyA, "m", exp, "+000" + std::to_string(exp)), kKeyA,
       kNow, "m", nullptr, ""},
      {"negative expiry", "secret", Forge("secret", kKeyA, "m", -5, "-5"), kKeyA, kNow, "", &ErrTokenExpired,
       "relay: membership token expired at 1969-12-31T23:59:55Z"},
      {"empty mesh", "secret", Forge("secret", kKeyA, "", exp, std::to_string(exp)), kKeyA, kNow, "", nullptr, ""},
      {"padded mesh", "secret", "v1.bQ==." + Split(good, ".")[2] + "." + Split(good, ".")[3], kKeyA, kNow, "",
       &ErrMalformedToken, "relay: malformed membership token"},
      {"three fields", "secret", "v1.bQ.1", kKeyA, kNow, "", &ErrMalformedToken, ""},
      {"five fields", "secret", good + ".x", kKeyA, kNow, "", &ErrMalformedToken, ""},
      {"other version", "secret", "v2" + good.substr(2), kKeyA, kNow, "", &ErrMalformedToken, ""},
      {"expiry out of range", "secret", "v1.bQ.9223372036854775808." + Split(good, ".")[3], kKeyA, kNow, "",
       &ErrMalformedToken, ""},
      {"odd hex", "secret", good.substr(0, good.size() - 1), kKeyA, kNow, "", &ErrMalformedToken, ""},
      {"empty token", "secret", "", kKeyA, kNow, "", &ErrMalformedToken, ""},
  };
  // Every case goes through the same call; only the expected outcome differs.
  for (const auto& c : cases) {
    auto r = VerifyMembershipToken(c.secret, c.token, c.key, c.now);
    if (c.wantErr == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.wantMesh) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Is matches the sentinel even when the message carries more text, as the expiry messages do.
    EXPECT_TRUE(Is(r.error(), *c.wantErr)) << c.name << ": " << r.error().message();
    // An empty wantText checks only the sentinel, not the exact message.
    if (!c.wantText.empty()) {
      EXPECT_EQ(r.error().message(), c.wantText) << c.name;
    }
  }
  // Minting refuses an empty secret, just as verifying does.
  EXPECT_FALSE(MintMembershipToken("", kKeyA, "m", kNow));
}

}  // namespace
}  // namespace korvel::relay
