// Sign in with Apple: the client secret as Apple checks it, the forms sent
// to the token and revoke endpoints, every error text, sealing of refresh
// tokens, and reading a JWT's subject.
#include "pkg/oidc/apple.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/json/json.h"
#include "pkg/oidc/testkeys.h"

namespace korvel::oidc {
namespace {

using testing::MemoryFetcher;
using testing::TestKey;

const int64_t kNow = 1700000000;

const TestKey& AppleKey() {
  static TestKey k = testing::NewECKey("KEY123ABCD");
  return k;
}

// A file in the test's own temporary folder, removed at the end.
class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    char tmpl[] = "/tmp/oidc_test_XXXXXX";
    int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    path_ = tmpl;
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Fixture {
  Endpoints endpoints;
  std::shared_ptr<MemoryFetcher> fetcher = std::make_shared<MemoryFetcher>();
  TempFile keyFile{AppleKey().PrivatePKCS8()};
  std::shared_ptr<const AppleOAuthClient> client;

  Fixture() {
    auto c = NewAppleOAuthClient(" TEAM123 ", "KEY123ABCD", "com.example.app\n", keyFile.path(), endpoints, fetcher,
                                 [] { return Time::FromUnix(kNow); });
    EXPECT_TRUE(c) << c.error().message();
    if (c) client = *c;
  }
};

std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : Split(body, "&")) {
    auto eq = kv.find('=');
    out.emplace_back(kv.substr(0, eq), *PercentDecode(kv.substr(eq + 1), true, true));
  }
  return out;
}

std::vector<std::string> Keys(const std::vector<std::pair<std::string, std::string>>& form) {
  std::vector<std::string> out;
  for (const auto& [k, v] : form) out.push_back(k);
  return out;
}

TEST(AppleClientSecret, IsExactlyTheHeaderAndFiveClaimsSignedWithES256) {
  Fixture f;
  ASSERT_TRUE(f.client);
  auto secret = f.client->ClientSecret(Time::FromUnix(kNow, 999999999));
  ASSERT_TRUE(secret) << secret.error().message();
  auto parts = Split(*secret, ".");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(*Base64URLDecodeRaw(parts[0]), R"({"alg":"ES256","kid":"KEY123ABCD","typ":"JWT"})");
  EXPECT_EQ(*Base64URLDecodeRaw(parts[1]),
            R"({"aud":"https://appleid.apple.com","exp":1700000300,"iat":1700000000,"iss":"TEAM123",)"
            R"("sub":"com.example.app"})");
  auto claims = json::Parse(*Base64URLDecodeRaw(parts[1]));
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->size(), 5u);
  EXPECT_EQ((*claims)["exp"].get<int64_t>() - (*claims)["iat"].get<int64_t>(), 300);

  auto sig = Base64URLDecodeRaw(parts[2]);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(testing::VerifyRawECDSA(AppleKey().key.get(), parts[0] + "." + parts[1], *sig));
  TestKey other = testing::NewECKey("other");
  EXPECT_FALSE(testing::VerifyRawECDSA(other.key.get(), parts[0] + "." + parts[1], *sig));

  auto again = f.client->ClientSecret(Time::FromUnix(kNow));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->substr(0, again->rfind('.')), secret->substr(0, secret->rfind('.')));
  EXPECT_NE(*again, *secret) << "ECDSA signatures are randomised";
}

TEST(AppleClientSecret, AudienceIsTheConfiguredAppleIssuer) {
  Fixture f;
  Endpoints e;
  e.appleIssuer = "https://apple-stand-in.test";
  auto c = NewAppleOAuthClient("T", "K", "C", f.keyFile.path(), e, f.fetcher);
  ASSERT_TRUE(c);
  auto secret = (*c)->ClientSecret(Time::FromUnix(kNow));
  ASSERT_TRUE(secret);
  auto claims = json::Parse(*Base64URLDecodeRaw(Split(*secret, ".")[1]));
  EXPECT_EQ((*claims)["aud"], "https://apple-stand-in.test");
}

TEST(NewAppleOAuthClient, RefusesMissingSettingsAndUnusableKeys) {
  Fixture f;
  TestKey rsa = testing::NewRSAKey("r");
  TestKey p384 = testing::NewECKey("p", "P-384");
  TempFile notPEM("this is not a key\n");
  TempFile sec1(AppleKey().PrivateSEC1());
  TempFile rsaFile(rsa.PrivatePKCS8());
  TempFile p384File(p384.PrivatePKCS8());
  TempFile garbledPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  TempFile withPreamble("Apple key downloaded 2024\n" + AppleKey().PrivatePKCS8());
  TempFile twoBlocks(rsa.PrivatePKCS8() + AppleKey().PrivatePKCS8());
  const std::string missing = "/nonexistent/AuthKey_X.p8";

  struct Case {
    std::string team, key, client, file, want;  // want empty: accepted
    bool prefix = false;
  } cases[] = {
      {"", "K", "C", f.keyFile.path(), "missing Apple team ID, key ID, client ID or private key file"},
      {"T", " ", "C", f.keyFile.path(), "missing Apple team ID, key ID, client ID or private key file"},
      {"T", "K", "\t", f.keyFile.path(), "missing Apple team ID, key ID, client ID or private key file"},
      {"T", "K", "C", "  ", "missing Apple team ID, key ID, client ID or private key file"},
      {"T", "K", "C", missing, "read Apple private key: open " + missing + ": no such file or directory"},
      {"T", "K", "C", notPEM.path(), "the Apple private key is not PEM"},
      {"T", "K", "C", sec1.path(), "parse Apple private key: ", true},
      {"T", "K", "C", garbledPEM.path(), "parse Apple private key: ", true},
      {"T", "K", "C", rsaFile.path(), "the Apple private key is not ECDSA"},
      {"T", "K", "C", twoBlocks.path(), "the Apple private key is not ECDSA"},
      {"T", "K", "C", p384File.path(), "the Apple private key is not an ECDSA P-256 key"},
      {"T", "K", "C", withPreamble.path(), ""},
      {"T", "K", "C", " " + f.keyFile.path() + " ", ""},
  };
  for (const auto& c : cases) {
    auto r = NewAppleOAuthClient(c.team, c.key, c.client, c.file, f.endpoints, f.fetcher);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.file << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.file;
    if (c.prefix) {
      EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
      EXPECT_GT(r.error().message().size(), c.want.size());
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(AppleOAuthClient, ExchangePostsTheSortedFormAndReadsBothTokens) {
  Fixture f;
  ASSERT_TRUE(f.client);
  f.fetcher->Serve(f.endpoints.appleTokenURL, 200,
                   R"({"access_token":"a","token_type":"Bearer","expires_in":3600,)"
                   R"("refresh_token":"r.1/x","id_token":"h.p.s"})");
  auto tokens = f.client->Exchange("  c0de+/= \n");
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ(tokens->refreshToken, "r.1/x");
  EXPECT_EQ(tokens->idToken, "h.p.s");

  auto posts = f.fetcher->posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, "https://appleid.apple.com/auth/token");
  EXPECT_EQ(posts[0].contentType, "application/x-www-form-urlencoded");
  auto form = ParseForm(posts[0].body);
  EXPECT_EQ(Keys(form), (std::vector<std::string>{"client_id", "client_secret", "code", "grant_type"}));
  EXPECT_EQ(form[0].second, "com.example.app");
  EXPECT_EQ(form[2].second, "c0de+/=");
  EXPECT_NE(posts[0].body.find("&code=c0de%2B%2F%3D&"), std::string::npos) << posts[0].body;
  EXPECT_EQ(form[3].second, "authorization_code");
  auto secret = Split(form[1].second, ".");
  ASSERT_EQ(secret.size(), 3u);
  EXPECT_TRUE(
      testing::VerifyRawECDSA(AppleKey().key.get(), secret[0] + "." + secret[1], *Base64URLDecodeRaw(secret[2])));
}

TEST(AppleOAuthClient, RevokePostsTheSortedForm) {
  Fixture f;
  ASSERT_TRUE(f.client);
  f.fetcher->Serve(f.endpoints.appleRevokeURL, 200, "not JSON, and not read");
  ASSERT_TRUE(f.client->Revoke("r.1/x y"));
  auto posts = f.fetcher->posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, "https://appleid.apple.com/auth/revoke");
  EXPECT_EQ(posts[0].contentType, "application/x-www-form-urlencoded");
  auto form = ParseForm(posts[0].body);
  EXPECT_EQ(Keys(form), (std::vector<std::string>{"client_id", "client_secret", "token", "token_type_hint"}));
  EXPECT_EQ(form[2].second, "r.1/x y");
  EXPECT_NE(posts[0].body.find("&token=r.1%2Fx+y&token_type_hint=refresh_token"), std::string::npos) << posts[0].body;
}

TEST(AppleOAuthClient, ErrorTexts) {
  Fixture f;
  ASSERT_TRUE(f.client);
  const std::string& url = f.endpoints.appleTokenURL;
  struct Case {
    std::string name;
    int status;
    std::string body, transport, want;
    bool prefix = false;
  } cases[] = {
      {"transport", 0, "", "connect to appleid.apple.com: connection timed out",
       "connect to appleid.apple.com: "
       "connection timed out"},
      {"400", 400, R"({"error":"invalid_grant"})", "", "the Apple OAuth endpoint returned HTTP 400"},
      {"500", 500, "", "", "the Apple OAuth endpoint returned HTTP 500"},
      {"199", 199, "", "", "the Apple OAuth endpoint returned HTTP 199"},
      {"300", 300, "", "", "the Apple OAuth endpoint returned HTTP 300"},
      {"not JSON", 200, "<html>", "", "decode Apple OAuth response: json: malformed body"},
      {"cut short", 200, R"({"refresh_token":"r","id_tok)", "", "decode Apple OAuth response: json: malformed body"},
      {"wrong type", 200, R"({"refresh_token":5,"id_token":"i"})", "", "decode Apple OAuth response: json: ", true},
      {"array", 200, "[]", "", "decode Apple OAuth response: json: ", true},
      {"empty 200", 200, "", "", "the Apple token response omitted the refresh token"},
      {"empty 204", 204, "", "", "the Apple token response omitted the refresh token"},
      {"null", 200, "null", "", "the Apple token response omitted the refresh token"},
      {"no refresh token", 200, R"({"id_token":"i"})", "", "the Apple token response omitted the refresh token"},
      {"empty refresh token", 200, R"({"refresh_token":"","id_token":"i"})", "",
       "the Apple token response omitted the refresh token"},
      {"no id token", 200, R"({"refresh_token":"r"})", "", "the Apple token response omitted the id_token"},
  };
  for (const auto& c : cases) {
    if (!c.transport.empty()) {
      f.fetcher->FailWith(url, c.transport);
    } else {
      f.fetcher->Serve(url, c.status, c.body);
    }
    auto r = f.client->Exchange("code");
    ASSERT_FALSE(r) << c.name;
    if (c.prefix) {
      EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  f.fetcher->Serve(f.endpoints.appleRevokeURL, 401, "");
  auto st = f.client->Revoke("r");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the Apple OAuth endpoint returned HTTP 401");
}

TEST(AppleOAuthClient, AnswersAreReadUpToOneMiB) {
  Fixture f;
  ASSERT_TRUE(f.client);
  std::string big = R"({"refresh_token":"r","id_token":"i","pad":")" + std::string(kMaxAnswer, 'x') + "\"}";
  f.fetcher->Serve(f.endpoints.appleTokenURL, 200, big);
  auto r = f.client->Exchange("code");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "decode Apple OAuth response: json: malformed body");
}

TEST(EncodeForm, EscapesLikeAQueryString) {
  EXPECT_EQ(EncodeForm({}), "");
  EXPECT_EQ(EncodeForm({{"b", "2"}, {"a", "1"}, {"B", "0"}}), "B=0&a=1&b=2");
  EXPECT_EQ(EncodeForm({{"k y", "a b&c=d+e/f?g~h-i_j.k%l\xc3\xa9\n"}}),
            "k+y=a+b%26c%3Dd%2Be%2Ff%3Fg~h-i_j.k%25l%C3%A9%0A");
}

// Stands in for the account token sealer: the tag binds nonce and text.
class FakeSealer final : public TokenSealer {
 public:
  size_t NonceSize() const override { return 12; }
  Result<std::string> Seal(std::string_view nonce, std::string_view plaintext) const override {
    if (nonce.size() != 12) return Fail("fake: nonce size");
    return std::string(plaintext) + Tag(nonce, plaintext);
  }
  Result<std::string> Open(std::string_view nonce, std::string_view sealed) const override {
    if (sealed.size() < 16) return Fail("fake: message authentication failed");
    std::string_view pt = sealed.substr(0, sealed.size() - 16);
    if (Tag(nonce, pt) != sealed.substr(sealed.size() - 16)) return Fail("fake: message authentication failed");
    return std::string(pt);
  }

 private:
  static std::string Tag(std::string_view nonce, std::string_view pt) {
    return HmacSha256("key", std::string(nonce) + std::string(pt)).substr(0, 16);
  }
};

TEST(AppleTokenManager, NeedsAClientAndASealer) {
  Fixture f;
  auto m = NewAppleTokenManager(nullptr, std::make_shared<FakeSealer>());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "an Apple OAuth client is required");
  m = NewAppleTokenManager(f.client, nullptr);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "an account token sealer is required");
}

TEST(AppleTokenManager, ExchangeReturnsTheSubjectOrRevokesTheGrant) {
  Fixture f;
  auto m = NewAppleTokenManager(f.client, std::make_shared<FakeSealer>());
  ASSERT_TRUE(m);
  f.fetcher->Serve(f.endpoints.appleRevokeURL, 200, "");
  const std::string claims = testing::B64(R"({"iss":"https://appleid.apple.com","sub":" 001.abc.002 "})");

  f.fetcher->Serve(f.endpoints.appleTokenURL, 200,
                   R"({"refresh_token":"rt-1","id_token":"eyJhbGciOiJFUzI1NiJ9.)" + claims + R"(.c2ln"})");
  auto g = (*m)->Exchange("code");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->refreshToken, "rt-1");
  EXPECT_EQ(g->subject, "001.abc.002");
  EXPECT_EQ(f.fetcher->posts().size(), 1u) << "no revoke";

  f.fetcher->Serve(f.endpoints.appleTokenURL, 200, R"({"refresh_token":"rt-2","id_token":"opaque"})");
  g = (*m)->Exchange("code");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "read the subject of the Apple token response: the token is not a three-part JWT");
  auto posts = f.fetcher->posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2].url, f.endpoints.appleRevokeURL);
  auto form = ParseForm(posts[2].body);
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"token", "rt-2"}));

  // A revoke that fails does not change the answer.
  f.fetcher->Serve(f.endpoints.appleRevokeURL, 503, "");
  g = (*m)->Exchange("code");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "read the subject of the Apple token response: the token is not a three-part JWT");
  EXPECT_EQ(f.fetcher->posts().size(), 5u);

  // A failed exchange has nothing to revoke.
  f.fetcher->Serve(f.endpoints.appleTokenURL, 400, "");
  g = (*m)->Exchange("code");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "the Apple OAuth endpoint returned HTTP 400");
  EXPECT_EQ(f.fetcher->posts().size(), 6u);

  f.fetcher->Serve(f.endpoints.appleRevokeURL, 200, "");
  ASSERT_TRUE((*m)->RevokeToken("rt-9"));
  EXPECT_EQ(ParseForm(f.fetcher->posts().back().body)[2].second, "rt-9");
}

TEST(AppleTokenManager, SealsRefreshTokensAsNonceCiphertextAndTag) {
  Fixture f;
  auto sealer = std::make_shared<FakeSealer>();
  auto m = NewAppleTokenManager(f.client, sealer);
  ASSERT_TRUE(m);
  auto a = (*m)->SealRefreshToken("rt-secret");
  auto b = (*m)->SealRefreshToken("rt-secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "a fresh nonce each time";
  auto raw = Base64URLDecodeRaw(*a);
  ASSERT_TRUE(raw) << "unpadded base64url, no prefix: " << *a;
  ASSERT_EQ(raw->size(), 12 + 9 + 16u);
  EXPECT_EQ(*sealer->Open(raw->substr(0, 12), raw->substr(12)), "rt-secret");
  EXPECT_EQ(*(*m)->OpenRefreshToken(*a), "rt-secret");

  std::string tampered = *raw;
  tampered[13] ^= 1;
  struct Case {
    std::string name, sealed, want;
  } cases[] = {
      {"not base64url", "enc:" + *a, "invalid encrypted provider token"},
      {"padded", *a + "=", "invalid encrypted provider token"},
      {"shorter than a nonce", Base64URLEncodeRaw(std::string(11, 'n')), "invalid encrypted provider token"},
      {"tampered", Base64URLEncodeRaw(tampered), "fake: message authentication failed"},
      {"nonce only", Base64URLEncodeRaw(raw->substr(0, 12)), "fake: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = (*m)->OpenRefreshToken(c.sealed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(JwtSubject, ReadsTheTrimmedSubWithoutVerifying) {
  auto tok = [](std::string_view claims) { return "eyJhbGciOiJub25lIn0." + testing::B64(claims) + ".sig"; };
  struct Case {
    std::string name, token, want;
    bool ok;
  } cases[] = {
      {"plain", tok(R"({"sub":"abc"})"), "abc", true},
      {"trimmed", "  " + tok(R"({"sub":"  abc \n"})") + "\n", "abc", true},
      {"padded middle", tok(R"({"sub":"ab"})") + "", "ab", true},
      {"padding stripped", "h." + testing::B64(R"({"sub":"x"})") + "==.s", "x", true},
      {"empty signature part", "h." + testing::B64(R"({"sub":"x"})") + ".", "x", true},
      {"two parts", "h.p", "the token is not a three-part JWT", false},
      {"four parts", "h.p.s.x", "the token is not a three-part JWT", false},
      {"empty", "", "the token is not a three-part JWT", false},
      {"not base64url", "h.!!!.s", "decode the JWT claims: ", false},
      {"standard base64", "h." + Base64Encode(R"({"sub":"?>?"})") + ".s", "decode the JWT claims: ", false},
      {"not JSON", "h." + testing::B64("sub=abc") + ".s", "parse the JWT claims: ", false},
      {"array", tok("[]"), "parse the JWT claims: ", false},
      {"numeric sub", tok(R"({"sub":12})"), "parse the JWT claims: ", false},
      {"no sub", tok(R"({"iss":"x"})"), "the token carries no sub claim", false},
      {"blank sub", tok(R"({"sub":"  "})"), "the token carries no sub claim", false},
      {"null sub", tok(R"({"sub":null})"), "the token carries no sub claim", false},
      {"null claims", tok("null"), "the token carries no sub claim", false},
  };
  for (const auto& c : cases) {
    auto r = jwtSubject(c.token);
    ASSERT_EQ(bool(r), c.ok) << c.name << ": " << (r ? *r : r.error().message());
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.name;
    } else if (HasSuffix(c.want, ": ")) {
      EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvel::oidc
