// Key sets and compact JWS: which keys are taken, which sets are refused,
// and that verification holds each algorithm to its own key type.
#include "pkg/oidc/jose.h"

#include <gtest/gtest.h>

#include "pkg/base/strings.h"
#include "pkg/oidc/testkeys.h"

namespace korvel::oidc {
namespace {

using testing::B64;
using testing::JWKS;
using testing::TestKey;

// A function-local static, so the key is generated once per test binary and shared by every test
// that asks for it.
const TestKey& RSA1() {
  static TestKey k = testing::NewRSAKey("rsa-1");
  return k;
}
const TestKey& EC1() {
  static TestKey k = testing::NewECKey("ec-1");
  return k;
}

// Takes the map by value and returns the changed copy, so a case can derive a variant of a shared
// key's JWK inline without touching the original.
json::Map With(json::Map m, const std::string& key, json::Map value) {
  m[key] = std::move(value);
  return m;
}
json::Map Without(json::Map m, const std::string& key) {
  m.erase(key);
  return m;
}

TEST(ParseJWKS, TakesRSAAndP256KeysAndSkipsTheRest) {
  TestKey p384 = testing::NewECKey("ec-384", "P-384");
  TestKey small = testing::NewRSAKey("rsa-1024", 1024);
  std::string body = JWKS({
      RSA1().JWK(),
      EC1().JWK(),
      p384.JWK(),
      small.JWK(),
      {{"kty", "oct"}, {"kid", "hmac"}, {"k", B64("secret")}},
      {{"kty", "OKP"}, {"kid", "ed"}, {"crv", "Ed25519"}, {"x", B64(std::string(32, 'x'))}},
      With(With(testing::NewRSAKey("rsa-enc").JWK(), "use", "enc"), "kid", "rsa-enc"),
      With(With(RSA1().JWK(), "alg", "RS512"), "kid", "rsa-512"),
      With(With(EC1().JWK(), "alg", "ES256"), "kid", "ec-alg"),
      With(With(RSA1().JWK(), "use", "sig"), "kid", "rsa-sig"),
      Without(RSA1().JWK(), "kid"),
  });
  auto keys = ParseJWKS(body);
  ASSERT_TRUE(keys) << keys.error().message();
  std::vector<std::string> kids;
  for (const auto& [kid, key] : *keys) kids.push_back(kid);
  // std::map iterates kids in sorted order. Dropped: ec-384 (curve), rsa-1024 (under 2048 bits),
  // oct and OKP (key type), rsa-enc (use), rsa-512 (alg of another family) and the entry with no
  // kid. Kept: ec-alg, whose alg matches its key type, and rsa-sig, marked for signing.
  EXPECT_EQ(kids, (std::vector<std::string>{"ec-1", "ec-alg", "rsa-1", "rsa-sig"}));
  EXPECT_EQ(keys->at("rsa-1")->type(), KeyType::kRSA);
  EXPECT_EQ(keys->at("ec-1")->type(), KeyType::kP256);
}

// Only a substring of each message is asserted, enough to pin which check fired. The "entry 1"
// case shows that entries are counted from zero and that one bad entry refuses the whole set, even
// after a good one.
TEST(ParseJWKS, RefusesMalformedSets) {
  json::Map rsa = RSA1().JWK(), ec = EC1().JWK();
  std::string notOnCurve = B64(std::string(32, '\x01'));
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"not JSON", "<html>", "not JSON"},
      {"array", "[]", "not a JSON object"},
      {"no keys", "{}", "no \"keys\" array"},
      {"keys not an array", R"({"keys":{}})", "no \"keys\" array"},
      {"entry not an object", R"({"keys":[1]})", "entry 0: not a JSON object"},
      {"entry without kty", JWKS({rsa, {{"kid", "x"}}}), "entry 1: no \"kty\""},
      {"kid not a string", JWKS({With(rsa, "kid", 7)}), "entry 0: \"kid\" is not a non-empty string"},
      {"RSA modulus not base64url", JWKS({With(rsa, "n", "***")}), "RSA key without valid"},
      {"RSA without e", JWKS({Without(rsa, "e")}), "RSA key without valid"},
      {"RSA exponent 1", JWKS({With(rsa, "e", B64("\x01"))}), "invalid modulus or exponent"},
      {"RSA even exponent", JWKS({With(rsa, "e", B64("\x01\x00\x00"))}), "invalid modulus or exponent"},
      {"EC short x", JWKS({With(ec, "x", B64(std::string(31, 'a')))}), "32-byte"},
      {"EC point off the curve", JWKS({With(With(ec, "x", notOnCurve), "y", notOnCurve)}), "EC key"},
      {"same kid twice", JWKS({rsa, With(ec, "kid", "rsa-1")}), "lists kid \"rsa-1\" twice"},
      {"empty", R"({"keys":[]})", "no usable"},
      {"only foreign keys", JWKS({{{"kty", "oct"}, {"kid", "h"}, {"k", "c2VjcmV0"}}}), "no usable"},
      {"only weak RSA", JWKS({testing::NewRSAKey("w", 1024).JWK()}), "no usable"},
  };
  for (const auto& c : cases) {
    auto keys = ParseJWKS(c.body);
    // Both foreign-only and weak-only sets fail as "no usable": a skipped key is not an error on
    // its own, but a set where every key is skipped is.
    ASSERT_FALSE(keys) << c.name;
    EXPECT_NE(keys.error().message().find(c.want), std::string::npos) << c.name << ": " << keys.error().message();
  }
}

TEST(ParseJWKS, ToleratesPaddedParameters) {
  json::Map rsa = RSA1().JWK();
  // JWK parameters accept a trailing "=" even though token segments, decoded with DecodeSegment,
  // must be unpadded.
  rsa["e"] = rsa["e"].get<std::string>() + "=";
  // Pins the padded value, so the test fails plainly if the helper ever encodes the exponent
  // differently.
  ASSERT_EQ(rsa["e"], "AQAB=");
  EXPECT_TRUE(ParseJWKS(JWKS({rsa})));
}

TEST(CompactJWS, ParsesOnlyCompactTokensWithAnAllowedAlgorithmAndAKid) {
  json::Map claims = {{"sub", "x"}};
  std::string good = testing::Sign(RSA1(), {{"alg", "RS256"}, {"kid", "rsa-1"}}, claims);
  auto jws = ParseCompactJWS(good);
  ASSERT_TRUE(jws) << jws.error().message();
  EXPECT_EQ(jws->alg, "RS256");
  EXPECT_EQ(jws->kid, "rsa-1");
  EXPECT_EQ(jws->payload, claims.dump());
  // signingInput is the received text up to the last dot, not a re-encoding of the parsed header.
  EXPECT_EQ(jws->signingInput, good.substr(0, good.rfind('.')));

  auto parts = Split(good, ".");
  // The part count is checked before anything is decoded, so JSON serialization and five-part
  // tokens fail the same way. Algorithm names are compared exactly, so "None" and "rs256" are
  // refused, and HS256 is refused before any key is looked up. A signature segment that fails
  // strict decoding is reported like an empty one.
  struct Case {
    std::string name, token, want;
  } cases[] = {
      {"two parts", parts[0] + "." + parts[1], "three dot-separated parts"},
      {"four parts", good + ".x", "three dot-separated parts"},
      {"JWE-like five parts", good + ".x.y", "three dot-separated parts"},
      {"JSON serialization", R"({"payload":"e30","signatures":[]})", "three dot-separated parts"},
      {"padded header", parts[0] + "=." + parts[1] + "." + parts[2], "header is not unpadded base64url"},
      {"padded signature", good + "=", "signature is missing"},
      {"empty signature", parts[0] + "." + parts[1] + ".", "signature is missing"},
      {"header not JSON", B64("alg") + "." + parts[1] + "." + parts[2], "header is not a JSON object"},
      {"no alg", testing::Sign(RSA1(), {{"kid", "rsa-1"}}, claims), "no \"alg\""},
      {"alg none", testing::SigningInput({{"alg", "none"}, {"kid", "rsa-1"}}, claims) + "." + B64("x"),
       "unsupported signing algorithm \"none\""},
      {"alg None", testing::SigningInput({{"alg", "None"}, {"kid", "rsa-1"}}, claims) + "." + B64("x"),
       "unsupported signing algorithm \"None\""},
      {"alg HS256", testing::SignHS256("k", {{"alg", "HS256"}, {"kid", "rsa-1"}}, claims),
       "unsupported signing algorithm \"HS256\""},
      {"alg PS256", testing::Sign(RSA1(), {{"alg", "PS256"}, {"kid", "rsa-1"}}, claims), "\"PS256\""},
      {"alg rs256", testing::Sign(RSA1(), {{"alg", "rs256"}, {"kid", "rsa-1"}}, claims), "\"rs256\""},
      {"crit",
       testing::Sign(RSA1(), {{"alg", "RS256"}, {"kid", "rsa-1"}, {"crit", json::Map::array({"b64"})}, {"b64", false}},
                     claims),
       "critical extensions"},
      {"no kid", testing::Sign(RSA1(), {{"alg", "RS256"}}, claims), "names no key"},
      {"empty kid", testing::Sign(RSA1(), {{"alg", "RS256"}, {"kid", ""}}, claims), "names no key"},
  };
  for (const auto& c : cases) {
    auto r = ParseCompactJWS(c.token);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(CompactJWS, EachAlgorithmVerifiesOnlyWithItsOwnKeyType) {
  auto keys = ParseJWKS(JWKS({RSA1().JWK(), EC1().JWK()}));
  ASSERT_TRUE(keys);
  const PublicKey& rsa = *keys->at("rsa-1");
  const PublicKey& ec = *keys->at("ec-1");
  json::Map claims = {{"sub", "x"}};

  auto rs = ParseCompactJWS(testing::Sign(RSA1(), {{"alg", "RS256"}, {"kid", "rsa-1"}}, claims));
  auto es = ParseCompactJWS(testing::Sign(EC1(), {{"alg", "ES256"}, {"kid", "ec-1"}}, claims));
  ASSERT_TRUE(rs && es);
  EXPECT_TRUE(VerifyJWS(*rs, rsa));
  EXPECT_TRUE(VerifyJWS(*es, ec));
  // A mismatched key type is refused before the signature is examined, and the message names both
  // the kid and the type.
  auto st = VerifyJWS(*rs, ec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "oidc: key \"ec-1\" is an EC P-256 key, which cannot verify RS256");
  st = VerifyJWS(*es, rsa);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "oidc: key \"rsa-1\" is an RSA key, which cannot verify ES256");

  // One flipped bit anywhere in what was signed, or in the signature.
  for (size_t i : {size_t{0}, rs->signingInput.size() / 2, rs->signingInput.size() - 1}) {
    // Works on a copy, so each iteration starts from the intact parsed token.
    auto bad = *rs;
    // The lowest bit of the first, middle and last byte of the signed text.
    bad.signingInput[i] ^= 1;
    EXPECT_FALSE(VerifyJWS(bad, rsa)) << i;
  }
  for (auto* jws : {&*rs, &*es}) {
    auto bad = *jws;
    // Both algorithms report the same message for a damaged signature.
    bad.signature[bad.signature.size() / 2] ^= 0x20;
    auto r = VerifyJWS(bad, jws == &*rs ? rsa : ec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "oidc: invalid signature");
  }
  // ES256 signatures are exactly r ‖ s; DER (what OpenSSL emits) is refused.
  auto der = *es;
  // Seventy bytes shaped like a DER signature must be refused instead of being read as DER.
  der.signature = std::string(70, '\x30');
  EXPECT_FALSE(VerifyJWS(der, ec));
}

TEST(CompactJWS, SignES256WritesRAndSAsTwoPaddedHalves) {
  // ECDSA is randomised, so r or s is sometimes short and must be left-padded; signing twenty
  // different inputs gives that path more chances to run.
  for (int i = 0; i < 20; ++i) {
    std::string input = "header.payload" + std::to_string(i);
    auto sig = SignES256(EC1().key.get(), input);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 64u);
    // Checked with the test helper rather than with this library's own verifier.
    EXPECT_TRUE(testing::VerifyRawECDSA(EC1().key.get(), input, *sig));
  }
  // An RSA key and a P-384 key are both refused: only P-256 keys sign.
  EXPECT_FALSE(SignES256(RSA1().key.get(), "x"));
  TestKey p384 = testing::NewECKey("p384", "P-384");
  EXPECT_FALSE(SignES256(p384.key.get(), "x"));
}

}  // namespace
}  // namespace korvel::oidc
