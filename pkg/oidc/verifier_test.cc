// ID-token verification end to end over keys served from memory: every
// refusal for its own reason, the claims of an accepted token, and the
// key set's refetch rule seen through Verify.
#include "pkg/oidc/verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/oidc/testkeys.h"

namespace korvel::oidc {
namespace {

using namespace std::chrono_literals;
using testing::JWKS;
using testing::MemoryFetcher;
using testing::TestKey;

const char* kGoogleClient = "google-client.apps.example";
const char* kAppleClient = "com.example.app";
// A fixed Unix second. Every token's times are built around it, and the fixture's clock starts
// there.
const int64_t kNow = 1700000000;

const TestKey& RSA1() {
  // Function-local statics generate each key once, and all tests in the process share it.
  static TestKey k = testing::NewRSAKey("rsa-1");
  return k;
}
const TestKey& EC1() {
  static TestKey k = testing::NewECKey("ec-1");
  return k;
}
// Keys the providers never published, used to forge.
const TestKey& RSAForger() {
  // Reuses the published kid "rsa-1", so the verifier finds the real key by kid and the refusal
  // comes from the signature check, not the lookup.
  static TestKey k = testing::NewRSAKey("rsa-1");
  return k;
}
const TestKey& ECForger() {
  static TestKey k = testing::NewECKey("ec-1");
  return k;
}
const TestKey& RSA2() {
  // Its kid is in neither served key set until a test serves a set that includes it.
  static TestKey k = testing::NewRSAKey("rsa-2");
  return k;
}

struct Fixture {
  Endpoints endpoints;
  // Shared with the verifier, so the test can change what is served and read the fetch counts
  // afterwards.
  std::shared_ptr<MemoryFetcher> fetcher = std::make_shared<MemoryFetcher>();
  // Atomic because the clock lambda is called from the burst test's threads while the test thread
  // advances it.
  std::atomic<int64_t> now{kNow};
  std::shared_ptr<NativeOIDCVerifier> verifier;

  // Configures both providers by default. Both JWKS URLs serve RSA1 and EC1, so either provider
  // accepts a token signed with either key.
  explicit Fixture(std::string_view google = kGoogleClient, std::string_view apple = kAppleClient) {
    fetcher->Serve(endpoints.googleJWKSURL, 200, JWKS({RSA1().JWK(), EC1().JWK()}));
    fetcher->Serve(endpoints.appleJWKSURL, 200, JWKS({RSA1().JWK(), EC1().JWK()}));
    VerifierOptions o;
    // The clock reads the fixture's own now, so a test moves time simply by adding to f.now.
    o.now = [this] { return Time::FromUnix(now.load()); };
    // minRefetch keeps its one-minute default, and the refetch tests step the clock in 60, 61 and
    // 59 second amounts against that value.
    o.refreshEvery = Duration::zero();
    o.retryAfterFailure = Duration::zero();
    verifier = NewNativeOIDCVerifier(google, apple, endpoints, fetcher, o);
  }
};

// Gives a valid baseline: exp one hour ahead, iat ten seconds back and a fixed nonce. The email
// and name are padded and mixed-case so the acceptance test can check trimming and lower-casing.
json::Map GoogleClaims() {
  return {{"iss", "https://accounts.google.com"},
          {"aud", kGoogleClient},
          {"sub", "1234567890"},
          {"exp", kNow + 3600},
          {"iat", kNow - 10},
          {"nonce", "n-0S6_WzA2Mj"},
          {"email", "  Ada.Lovelace@Example.COM "},
          {"email_verified", true},
          {"name", "  Ada Lovelace\t"}};
}
// The kid defaults to the published key of the matching type. Cases that name the other type's kid
// check the key-type mismatch.
json::Map RS(const char* kid = "rsa-1") { return {{"alg", "RS256"}, {"kid", kid}, {"typ", "JWT"}}; }
json::Map ES(const char* kid = "ec-1") { return {{"alg", "ES256"}, {"kid", kid}}; }

// Takes the map by value, so every case edits a fresh copy of the baseline.
json::Map With(json::Map m, const std::string& key, json::Map v) {
  m[key] = std::move(v);
  return m;
}
json::Map Without(json::Map m, const std::string& key) {
  m.erase(key);
  return m;
}

TEST(Verify, AcceptsRS256AndES256AndReturnsTheIdentity) {
  Fixture f;
  // Passes " Google " with padding and mixed case to check that the provider name is normalised
  // before the lookup.
  auto id = f.verifier->Verify(" Google ", testing::Sign(RSA1(), RS(), GoogleClaims()), "n-0S6_WzA2Mj");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Provider, "google");
  EXPECT_EQ(id->Subject, "1234567890");
  EXPECT_EQ(id->Email, "ada.lovelace@example.com");
  EXPECT_TRUE(id->EmailVerified);
  EXPECT_EQ(id->DisplayName, "Ada Lovelace");

  json::Map apple = GoogleClaims();
  apple["iss"] = "https://appleid.apple.com";
  // Places the client id second in an audience array, so a match on any entry must be enough.
  apple["aud"] = json::Map::array({"someone-else", kAppleClient});
  apple.erase("name");
  apple.erase("email");
  apple["sub"] = "001234.abcdef.1234";
  // Surrounds the token with whitespace, which Verify trims before parsing.
  id = f.verifier->Verify("apple", "  " + testing::Sign(EC1(), ES(), apple) + "\n", "n-0S6_WzA2Mj");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->Provider, "apple");
  EXPECT_EQ(id->Subject, "001234.abcdef.1234");
  EXPECT_EQ(id->Email, "");
  EXPECT_EQ(id->DisplayName, "");
}

TEST(Verify, RefusesTokensThatFailVerification) {
  Fixture f;
  const json::Map c = GoogleClaims();
  const int64_t skew = std::chrono::duration_cast<std::chrono::seconds>(kClockSkew).count();
  std::string good = testing::Sign(RSA1(), RS(), c);
  std::string flipped = good;
  // Changes one character in the signature part and leaves header and claims intact, so only the
  // signature check can fail. Choosing between 'A' and 'B' guarantees the character really
  // changes.
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
  // The published modulus, as base64url text, becomes an HMAC secret. An HS256 token keyed this
  // way must be refused for its algorithm before any key is used.
  std::string rsaN = RSA1().JWK()["n"].get<std::string>();

  struct Case {
    std::string name, token, want;
  } cases[] = {
      {"alg none", testing::SigningInput(With(RS(), "alg", "none"), c) + ".", "unsupported signing algorithm \"none\""},
      {"alg none with a signature", testing::SigningInput(With(RS(), "alg", "none"), c) + ".c2ln",
       "unsupported signing algorithm \"none\""},
      {"HS256 keyed with the public key", testing::SignHS256(rsaN, With(RS(), "alg", "HS256"), c),
       "unsupported signing algorithm \"HS256\""},
      {"RS256 naming an EC key", testing::Sign(RSA1(), RS("ec-1"), c), "is an EC P-256 key, which cannot verify RS256"},
      {"ES256 naming an RSA key", testing::Sign(EC1(), ES("rsa-1"), c), "is an RSA key, which cannot verify ES256"},
      {"RS256 bad signature", flipped, "invalid signature"},
      {"RS256 forged with another key", testing::Sign(RSAForger(), RS(), c), "invalid signature"},
      {"ES256 forged with another key", testing::Sign(ECForger(), ES(), c), "invalid signature"},
      {"claims altered after signing",
       Split(good, ".")[0] + "." + testing::B64(With(c, "sub", "admin").dump()) + "." + Split(good, ".")[2],
       "invalid signature"},
      {"unknown kid", testing::Sign(RSA2(), RS("rsa-2"), c), "no key \"rsa-2\""},
      {"expired", testing::Sign(RSA1(), RS(), With(c, "exp", kNow - 1)), "expired"},
      {"expires this second", testing::Sign(RSA1(), RS(), With(c, "exp", kNow)), "expired"},
      {"no exp", testing::Sign(RSA1(), RS(), Without(c, "exp")), "no expiry"},
      {"exp as text", testing::Sign(RSA1(), RS(), With(c, "exp", std::to_string(kNow + 60))), "\"exp\" claim is not"},
      {"not yet valid", testing::Sign(RSA1(), RS(), With(c, "nbf", kNow + skew + 1)), "not valid before"},
      {"issued in the future", testing::Sign(RSA1(), RS(), With(c, "iat", kNow + skew + 1)), "issued in the future"},
      {"wrong issuer", testing::Sign(RSA1(), RS(), With(c, "iss", "https://evil.example")), "was issued by"},
      {"issuer on another scheme", testing::Sign(RSA1(), RS(), With(c, "iss", "http://accounts.google.com")),
       "was issued by"},
      {"Apple's issuer", testing::Sign(RSA1(), RS(), With(c, "iss", "https://appleid.apple.com")), "was issued by"},
      {"no issuer", testing::Sign(RSA1(), RS(), Without(c, "iss")), "no issuer"},
      {"wrong audience", testing::Sign(RSA1(), RS(), With(c, "aud", kAppleClient)), "not meant for client"},
      {"audience array without us", testing::Sign(RSA1(), RS(), With(c, "aud", json::Map::array({"a", "b"}))),
       "not meant for client"},
      {"audience differing in case", testing::Sign(RSA1(), RS(), With(c, "aud", "GOOGLE-CLIENT.apps.example")),
       "not meant for client"},
      {"no audience", testing::Sign(RSA1(), RS(), Without(c, "aud")), "no audience"},
      {"missing sub", testing::Sign(RSA1(), RS(), Without(c, "sub")), "no subject"},
      {"empty sub", testing::Sign(RSA1(), RS(), With(c, "sub", "")), "no subject"},
      {"numeric sub", testing::Sign(RSA1(), RS(), With(c, "sub", 42)), "no subject"},
      {"claims not an object", testing::Sign(RSA1(), RS(), json::Map::array({1})), "not a JSON object"},
      {"not compact", "eyJhbGciOiJSUzI1NiJ9.e30", "three dot-separated parts"},
  };
  // Every case runs against the google provider with the correct nonce, so each refusal must come
  // from the token itself.
  for (const auto& cs : cases) {
    auto id = f.verifier->Verify("google", cs.token, "n-0S6_WzA2Mj");
    ASSERT_FALSE(id) << cs.name;
    const std::string& msg = id.error().message();
    // rfind at position 0 is a prefix test: the message must come from TokenVerifier and be
    // wrapped with the provider name.
    EXPECT_EQ(msg.rfind("verify google identity token: oidc: ", 0), 0u) << cs.name << ": " << msg;
    EXPECT_NE(msg.find(cs.want), std::string::npos) << cs.name << ": " << msg;
  }
}

// Google writes its issuer with or without the scheme, depending on the
// sign-in library that asked for the token.
TEST(Verify, GoogleIssuerWithoutTheSchemeIsGoogle) {
  Fixture f;
  // Uses the scheme-less spelling, which is accepted only because the google provider's configured
  // issuer is the standard one.
  auto id = f.verifier->Verify(
      "google", testing::Sign(RSA1(), RS(), With(GoogleClaims(), "iss", "accounts.google.com")), "n-0S6_WzA2Mj");
  EXPECT_TRUE(id) << id.error().message();
}

TEST(Verify, ClaimTimesFarOutsideTheCalendarAreHandled) {
  Fixture f;
  // Checks that extreme times neither overflow nor throw. An exp of 1e300 is accepted, an exp of
  // -1e300 reads as expired, and an nbf of 1e300 reads as not yet valid.
  auto id =
      f.verifier->Verify("google", testing::Sign(RSA1(), RS(), With(GoogleClaims(), "exp", 1e300)), "n-0S6_WzA2Mj");
  EXPECT_TRUE(id) << id.error().message();
  id = f.verifier->Verify("google", testing::Sign(RSA1(), RS(), With(GoogleClaims(), "exp", -1e300)), "n-0S6_WzA2Mj");
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message().find("expired"), std::string::npos) << id.error().message();
  id = f.verifier->Verify("google", testing::Sign(RSA1(), RS(), With(GoogleClaims(), "nbf", 1e300)), "n-0S6_WzA2Mj");
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message().find("not valid before"), std::string::npos) << id.error().message();
}

TEST(Verify, ClockSkewBoundariesAreInclusive) {
  Fixture f;
  const int64_t skew = std::chrono::duration_cast<std::chrono::seconds>(kClockSkew).count();
  // Tests each edge: nbf and iat exactly at now plus the skew are accepted, and exp one second
  // after now is the earliest accepted expiry.
  for (const auto& claims : {With(GoogleClaims(), "nbf", kNow + skew), With(GoogleClaims(), "iat", kNow + skew),
                             With(GoogleClaims(), "exp", kNow + 1)}) {
    auto id = f.verifier->Verify("google", testing::Sign(RSA1(), RS(), claims), "n-0S6_WzA2Mj");
    EXPECT_TRUE(id) << claims.dump() << ": " << id.error().message();
  }
}

TEST(Verify, ProviderAndTokenChecksComeFirst) {
  // Gives Apple a blank id, so it is not configured. These refusals happen before any token
  // parsing, so their messages carry no wrapper.
  Fixture f(kGoogleClient, "  ");
  std::string token = testing::Sign(RSA1(), RS(), GoogleClaims());
  struct Case {
    std::string provider, token, want;
  } cases[] = {
      {"apple", token, "identity provider \"apple\" is not configured"},
      {" Facebook ", token, "identity provider \"facebook\" is not configured"},
      {"", token, "identity provider \"\" is not configured"},
      {"google", "", "identity token required"},
      {"google", " \t\n", "identity token required"},
  };
  for (const auto& c : cases) {
    auto id = f.verifier->Verify(c.provider, c.token, "n-0S6_WzA2Mj");
    ASSERT_FALSE(id) << c.provider;
    EXPECT_EQ(id.error().message(), c.want);
  }
  EXPECT_TRUE(f.verifier->Configured());
  EXPECT_EQ(f.verifier->provider("apple"), nullptr);
  // A zero count shows that no KeySet was ever built for the blank provider.
  EXPECT_EQ(f.fetcher->gets(f.endpoints.appleJWKSURL), 0) << "an unconfigured provider's keys are never fetched";
}

TEST(Verify, ConfiguredOnlyWithAClientID) {
  // Both ids are blank after trimming, so no provider exists.
  Fixture none(" ", "");
  EXPECT_FALSE(none.verifier->Configured());
  Fixture apple("", kAppleClient);
  EXPECT_TRUE(apple.verifier->Configured());
  ASSERT_NE(apple.verifier->provider("apple"), nullptr);
  EXPECT_EQ(apple.verifier->provider("apple")->clientID(), kAppleClient);
  EXPECT_EQ(apple.verifier->provider("apple")->issuer(), "https://appleid.apple.com");
  // Shows that the stored client id is the trimmed one.
  Fixture trimmed(" g-id \n", "");
  EXPECT_EQ(trimmed.verifier->provider("google")->clientID(), "g-id");
}

// The presented nonce is compared untrimmed and case-sensitive. A blank presented nonce fails even
// when the token carries the same blank value.
TEST(Verify, NonceMustMatchByteForByte) {
  Fixture f;
  struct Case {
    std::string name;
    json::Map claims;
    std::string presented;
    bool ok;
  } cases[] = {
      {"equal", GoogleClaims(), "n-0S6_WzA2Mj", true},
      {"leading space", GoogleClaims(), " n-0S6_WzA2Mj", false},
      {"trailing space", GoogleClaims(), "n-0S6_WzA2Mj ", false},
      {"different case", GoogleClaims(), "N-0S6_WZA2MJ", false},
      {"prefix", GoogleClaims(), "n-0S6", false},
      {"empty", GoogleClaims(), "", false},
      {"blank", GoogleClaims(), "   ", false},
      {"token without nonce", Without(GoogleClaims(), "nonce"), "n-0S6_WzA2Mj", false},
      {"both empty", With(GoogleClaims(), "nonce", ""), "", false},
      {"both blank", With(GoogleClaims(), "nonce", " "), " ", false},
      {"spaces kept on both sides", With(GoogleClaims(), "nonce", " abc "), " abc ", true},
  };
  for (const auto& c : cases) {
    auto id = f.verifier->Verify("google", testing::Sign(RSA1(), RS(), c.claims), c.presented);
    EXPECT_EQ(bool(id), c.ok) << c.name;
    if (!id) {
      EXPECT_EQ(id.error().message(), "identity token nonce mismatch") << c.name;
    }
  }
}

// Only boolean true or the string "true" in any case counts. " true" shows the string is not
// trimmed before comparing.
TEST(Verify, EmailVerifiedOnlyForTrueOrTheTextTrue) {
  Fixture f;
  struct Case {
    std::string name;
    std::optional<json::Map> value;
    bool want;
  } cases[] = {
      {"true", json::Map(true), true},
      {"false", json::Map(false), false},
      {"\"true\"", json::Map("true"), true},
      {"\"TRUE\"", json::Map("TRUE"), true},
      {"\"True\"", json::Map("True"), true},
      {"\"false\"", json::Map("false"), false},
      {"\"yes\"", json::Map("yes"), false},
      {"\" true\"", json::Map(" true"), false},
      {"1", json::Map(1), false},
      {"null", json::Map(nullptr), false},
      {"absent", std::nullopt, false},
  };
  for (const auto& c : cases) {
    json::Map claims = Without(GoogleClaims(), "email_verified");
    if (c.value) claims["email_verified"] = *c.value;
    auto id = f.verifier->Verify("google", testing::Sign(RSA1(), RS(), claims), "n-0S6_WzA2Mj");
    ASSERT_TRUE(id) << c.name << ": " << id.error().message();
    EXPECT_EQ(id->EmailVerified, c.want) << c.name;
  }
}

TEST(Verify, ProfileClaimsOfTheWrongTypeAreAParseError) {
  Fixture f;
  // A number in any profile claim is a parse error with an exact message, while a null in the same
  // place is treated as absent.
  for (const char* claim : {"email", "name", "nonce"}) {
    auto id = f.verifier->Verify("google", testing::Sign(RSA1(), RS(), With(GoogleClaims(), claim, 7)), "n-0S6_WzA2Mj");
    ASSERT_FALSE(id) << claim;
    EXPECT_EQ(id.error().message(),
              std::string("parse google identity token: the \"") + claim + "\" claim is not a string");
  }
  auto id =
      f.verifier->Verify("google", testing::Sign(RSA1(), RS(), With(GoogleClaims(), "name", nullptr)), "n-0S6_WzA2Mj");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->DisplayName, "");
}

TEST(Verify, AnUnknownKidIsFetchedOnceThenAccepted) {
  // Checks the flow for a key the verifier has not seen. The first Verify fetches once. Then a new
  // set is served and the clock moves past the minimum refetch interval, so the unknown kid causes
  // exactly one refetch. After that the kid is known and no more fetches happen.
  Fixture f;
  std::string token = testing::Sign(RSA2(), RS("rsa-2"), GoogleClaims());
  const std::string& url = f.endpoints.googleJWKSURL;
  ASSERT_TRUE(f.verifier->Verify("google", testing::Sign(RSA1(), RS(), GoogleClaims()), "n-0S6_WzA2Mj"));
  ASSERT_EQ(f.fetcher->gets(url), 1);

  f.fetcher->Serve(url, 200, JWKS({RSA1().JWK(), RSA2().JWK()}));
  // 61 seconds is just past the one-minute minRefetch default.
  f.now += 61;
  auto id = f.verifier->Verify("google", token, "n-0S6_WzA2Mj");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(f.fetcher->gets(url), 2);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.verifier->Verify("google", token, "n-0S6_WzA2Mj"));
  EXPECT_EQ(f.fetcher->gets(url), 2);
  // The key set's own fetch counter agrees with the fetcher's count.
  EXPECT_EQ(f.verifier->provider("google")->keys().stats().fetches, 2u);
}

// Every token names an unknown kid, so all 100 are refused each burst. After +60 s one refetch
// happens. After +59 s more, still within a minute of that fetch, none happens. The next +60 s
// step is 119 s since the last fetch, so one more follows.
TEST(Verify, ABurstOfUnknownKidsFromManyThreadsFetchesAtMostOncePerMinute) {
  Fixture f;
  const std::string& url = f.endpoints.googleJWKSURL;
  ASSERT_TRUE(f.verifier->Verify("google", testing::Sign(RSA1(), RS(), GoogleClaims()), "n-0S6_WzA2Mj"));
  std::vector<std::string> tokens;
  for (int i = 0; i < 100; ++i) {
    std::string kid = "unknown-" + std::to_string(i);
    tokens.push_back(testing::Sign(RSA1(), RS(kid.c_str()), GoogleClaims()));
  }
  auto burst = [&] {
    std::atomic<int> next{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // next++ hands out token indices across the eight threads, so each token is verified
        // exactly once per burst.
        for (int i; (i = next++) < 100;) {
          if (!f.verifier->Verify("google", tokens[i], "n-0S6_WzA2Mj")) ++refused;
        }
      });
    }
    for (auto& th : threads) th.join();
    return refused.load();
  };
  for (int minute = 1; minute <= 3; ++minute) {
    f.now += 60;
    EXPECT_EQ(burst(), 100);
    // Each loop pass adds exactly one fetch to the one made by the initial Verify.
    EXPECT_EQ(f.fetcher->gets(url), 1 + minute) << "minute " << minute;
    f.now += 59;
    EXPECT_EQ(burst(), 100);
    EXPECT_EQ(f.fetcher->gets(url), 1 + minute) << "minute " << minute;
  }
}

}  // namespace
}  // namespace korvel::oidc
