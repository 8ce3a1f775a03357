/*
 * Checks ParseBase64Key's accepted input, its exact error messages and the cause they carry, and
 * X25519 against the RFC 7748 section 6.1 vector, agreement between two generated pairs and the
 * all-zero point.
 */
#include "pkg/crypto/keys.h"

#include <gtest/gtest.h>

#include "pkg/base/strings.h"

namespace korvel::crypto {
namespace {

TEST(ParseBase64Key, AcceptsAndRefuses) {
  std::string raw(32, '\x07');
  const std::string good = Base64Encode(raw);
  auto k = ParseBase64Key(good);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(AsBytes(*k), raw);

  // A line break inside the text still decodes to the same key.
  auto broken = ParseBase64Key(good.substr(0, 20) + "\n" + good.substr(20));
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, *k);

  struct Case {
    std::string text;
    std::string want;
  };
  // Offsets are into the text as given: 43 characters stop at 40, where the last quantum is cut
  // short, and good + "AAAA" fails at 44, the first byte after the padded quantum; "" decodes to
  // zero bytes and fails on length.
  const Case cases[] = {
      {good.substr(0, 43), "invalid base64: illegal base64 data at input byte 40"},
      {"AAAA*AAA", "invalid base64: illegal base64 data at input byte 4"},
      {Base64Encode(std::string(31, 'a')), "invalid key length: got 31, want 32"},
      {Base64Encode(std::string(33, 'a')), "invalid key length: got 33, want 32"},
      {"", "invalid key length: got 0, want 32"},
      {good + "AAAA", "invalid base64: illegal base64 data at input byte 44"},
      {Base64Encode(std::string(36, 'a')), "invalid key length: got 36, want 32"},
  };
  for (const auto& c : cases) {
    auto r = ParseBase64Key(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
  // The decoder's error stays in the chain.
  auto bad = ParseBase64Key("!!!!");
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().cause()->message(), "illegal base64 data at input byte 0");
}

TEST(X25519, AgreementAndRfcVector) {
  // RFC 7748 section 6.1.
  auto hex = [](std::string_view h) {
    Key32 k{};
    // The vectors are fixed valid hex, so the decode result is dereferenced unchecked.
    auto raw = HexDecode(h);
    std::copy(raw->begin(), raw->end(), k.begin());
    return k;
  };
  Key32 alicePriv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 bobPub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto pub = X25519Base(alicePriv);
  ASSERT_TRUE(pub);
  EXPECT_EQ(HexEncode(AsBytes(*pub)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  auto shared = X25519(alicePriv, bobPub);
  ASSERT_TRUE(shared);
  EXPECT_EQ(HexEncode(AsBytes(*shared)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  auto a = GenerateKeyPair();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->PrivateKey, b->PrivateKey);
  // Each side's private key with the other's public key gives the same shared secret.
  EXPECT_EQ(*X25519(a->PrivateKey, b->PublicKey), *X25519(b->PrivateKey, a->PublicKey));

  // A low-order point gives the all-zero secret, which callers refuse.
  auto zero = X25519(a->PrivateKey, Key32{});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, Key32{});
}

}  // namespace
}  // namespace korvel::crypto
