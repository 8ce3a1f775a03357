// End-user accounts through the real korvel-server, on SQLite and (when
// KORVEL_TEST_PG_DSN is set) PostgreSQL.
//
// How the stand-ins work. Nothing inside the server is replaced: its
// settings point at processes of our own on loopback, started once per test
// binary run (a global environment) and ended by closing their standard
// input.
//  - A test PKI (testtls): one CA and one leaf for 127.0.0.1/localhost. The
//    stand-ins serve the leaf; the server gets the CA as SSL_CERT_FILE, so
//    its outgoing TLS is verified as in production, against a private root.
//  - Two copies of identity_provider.py (Python, HTTPS): "Google" serves a
//    key set (RSA and EC keys) at /oauth2/v3/certs; "Apple" serves one at
//    /auth/keys and checks /auth/token and /auth/revoke the way Apple does:
//    the form fields, and the client secret as an ES256 JWT verified with
//    the public half of the Apple key this test made and gave the server.
//    The test asks each stand-in for ID tokens signed with chosen claims,
//    kid and alg (POST /test/mint), tells the Apple one which grant an
//    authorization code yields (POST /test/codes), and reads what happened
//    from its standard output: "exchange ok CODE", "revoke ok TOKEN",
//    "... denied REASON". A stand-in writes an event before it answers, so
//    once the server has answered us the event is there to read.
//  - pkg/mail/testdata/smtp_relay.py (aiosmtpd) with STARTTLS and AUTH
//    PLAIN, credentials refused without TLS; each accepted message is a
//    line "message tls FROM RCPT BASE64", written before DATA is answered.
//  - A second korvel-server is the waitlist forwarding target, pinned by
//    the pin it prints at start.
// The account listener is HTTPS with the server's own certificate; every
// request checks that certificate against the printed pin. The open routes
// are limited per client address, so requests come from distinct
// 127.0.0.0/8 source addresses instead of waiting for the limiter.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <set>

#include "control.grpc.pb.h"
#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/crypto/keys.h"
#include "pkg/db/db.h"
#include "pkg/db/testing.h"
#include "tests/accounts/standins.h"
#include "tests/server/harness.h"

namespace korvel::accounts_e2e {
namespace {

using db::Driver;
using e2e::Server;
using e2e::TempDir;

// Returns 2n hex characters from fresh random bytes. It keeps subjects, addresses, nonces and
// codes unique across tests that share the same provider and relay processes.
std::string Hex(size_t n) { return HexEncode(*RandomBytes(n)); }

std::string Upper(std::string s) {
  // The cast through unsigned char keeps toupper defined for bytes above 127.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// The text of the first log line (after its date and time) that starts with
// prefix, or nullopt.
std::optional<std::string> LogLine(const std::string& log, const std::string& prefix) {
  // The pattern matches a "YYYY/MM/DD HH:MM:SS " stamp. match_continuous anchors it at the start
  // of the line, so lines without a stamp are skipped and the prefix is compared only against what
  // follows the stamp.
  static const std::regex stamp("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  for (const auto& line : Split(log, "\n")) {
    std::smatch m;
    if (std::regex_search(line, m, stamp, std::regex_constants::match_continuous) &&
        line.substr(m.length()).starts_with(prefix))
      return line.substr(m.length());
  }
  return std::nullopt;
}

const std::string kGoogleClient = "google-client-4711.apps.korvel.test";
const std::string kAppleClient = "test.korvel.client";
const std::string kAppleTeam = "TEAMKORVEL1";
const std::string kAppleKeyID = "KEYKORVEL01";
const std::string kSMTPUser = "mailer@korvel.test";
const std::string kFromAddress = "noreply@korvel.test";
const std::string kFrom = "Korvel <" + kFromAddress + ">";
// Every refused Google token in these tests is expected to get this one message, whatever check
// failed.
const std::string kIdentityRefused = "Valid Apple or Google identity required";

// Stand-ins shared by the tests of one run of this binary.
class World : public ::testing::Environment {
 public:
  // The PKI comes first because the providers and the relay serve its leaf. The Apple key file
  // goes to the Apple provider to check client-secret signatures, and ServerEnv gives the same
  // file to the server.
  void SetUp() override {
    pki = std::make_unique<Pki>();
    appleKey = std::make_unique<testtls::TempFile>(testtls::Key::NewEC().PEM());
    google = std::make_unique<Provider>(*pki);
    apple = std::make_unique<Provider>(*pki, AppleRole{appleKey->path(), kAppleTeam, kAppleKeyID, kAppleClient});
    // One random SMTP password per run; each test registers it as a value that must never appear
    // in the server log.
    smtpPassword = "smtp-pw-" + Hex(8);
    relay = std::make_unique<MailRelay>(*pki, kSMTPUser, smtpPassword);
  }
  void TearDown() override {
    // Resources are released in the reverse order of SetUp.
    relay.reset();
    apple.reset();
    google.reset();
    appleKey.reset();
    pki.reset();
  }
  std::unique_ptr<Pki> pki;
  std::unique_ptr<testtls::TempFile> appleKey;
  std::unique_ptr<Provider> google, apple;
  std::unique_ptr<MailRelay> relay;
  std::string smtpPassword;
};
// Registration happens during static initialisation. googletest takes ownership and runs SetUp
// once before the first test, and the typed pointer gives tests access to the fields.
World* const world = static_cast<World*>(::testing::AddGlobalTestEnvironment(new World));

// Unix seconds, as used for the iat and exp claims.
int64_t Now() { return Time::Now().Unix(); }

// A korvel-server with a public account listener, and what the test knows
// about it.
struct Instance {
  // Each instance gets a free port for the account listener and a random 48-hex-character admin
  // key.
  Instance(const std::string& dsn, std::map<std::string, std::string> env)
      : account(e2e::FreePort()), adminKey(Hex(24)) {
    // Settings of the developer's shell never leak into the server.
    for (const char* v : {"KORVEL_WAITLIST_FORWARD_URL",
                          "KORVEL_WAITLIST_TLS_PIN",
                          "KORVEL_GOOGLE_CLIENT_ID",
                          "KORVEL_GOOGLE_ISSUER",
                          "KORVEL_GOOGLE_JWKS_URL",
                          "KORVEL_APPLE_CLIENT_ID",
                          "KORVEL_APPLE_ISSUER",
                          "KORVEL_APPLE_JWKS_URL",
                          "KORVEL_APPLE_TOKEN_URL",
                          "KORVEL_APPLE_REVOKE_URL",
                          "KORVEL_APPLE_TEAM_ID",
                          "KORVEL_APPLE_KEY_ID",
                          "KORVEL_APPLE_PRIVATE_KEY_FILE",
                          "KORVEL_ACCOUNT_TOKEN_KEY",
                          "KORVEL_SMTP_HOST",
                          "KORVEL_SMTP_PORT",
                          "KORVEL_SMTP_USER",
                          "KORVEL_SMTP_PASSWORD",
                          "KORVEL_SMTP_FROM",
                          "KORVEL_REVIEW_EMAIL",
                          "KORVEL_REVIEW_OTP",
                          "KORVEL_RELAY_SECRET",
                          "KORVEL_METRICS_TOKEN",
                          "LISTEN_PID",
                          "LISTEN_FDS"})
      env.emplace(v, "\x01unset");
    // The admin key is passed on the command line and appears in the server's argument list.
    server =
        std::make_unique<Server>(dir.path,
                                 std::vector<std::string>{"--db=" + dsn, "--admin-key=" + adminKey,
                                                          "--account-http-addr=127.0.0.1:" + std::to_string(account)},
                                 env);
  }
  // The pin is read only after the server reports ready and the account port accepts. Every later
  // request is checked against this pin, so an empty pin counts as not ready.
  bool Ready() {
    if (!server->Ready() || !Server::WaitPort(account)) return false;
    pin = server->PrintedPin();
    return !pin.empty();
  }
  // LogLine and the secret checks search stderr and stdout together.
  std::string Log() const { return server->proc->Stderr() + server->proc->Stdout(); }

  // Members are declared in this order so that dir is constructed before the server that runs in
  // it and destroyed after it.
  TempDir dir;
  int account;
  std::string adminKey, pin;
  std::unique_ptr<Server> server;
};

// Node ids are base64 keys: "/", "+" and "=" must not split or end the
// path segment.
std::string PathSegment(const std::string& s) {
  // Every byte outside the RFC 3986 unreserved set is percent-encoded in uppercase hex: "a/b="
  // becomes "a%2Fb%3D".
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~')
      out.push_back(static_cast<char>(ch));
    else
      out += "%" + Upper(HexEncode(std::string(1, static_cast<char>(ch))));
  }
  return out;
}

std::string SessionHeader(const std::string& token) { return "Authorization: Bearer " + token; }

// Parameterised by database driver. Subclasses change the server's environment through extraEnv_
// in their constructors.
class Accounts : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override {
    // PostgreSQL cases are skipped, not failed, when no DSN is given.
    if (GetParam() == Driver::kPostgres && !db::testing::PostgresDSN()) GTEST_SKIP() << "KORVEL_TEST_PG_DSN is not set";
    tdb_ = std::make_unique<db::testing::TestDatabase>(GetParam());
    ASSERT_TRUE(tdb_->error().empty()) << tdb_->error();
    // 32 random bytes as unpadded base64url give a fresh 43-character token key for each test.
    tokenKey_ = Base64URLEncodeRaw(*RandomBytes(32));
    Secret("SMTP password", world->smtpPassword);
    Secret("account token key", tokenKey_);
    // The provider and relay processes outlive each test, so their current counts are the baseline
    // for what this test caused.
    denialsBefore_ = world->apple->Denials().size();
    googleDenialsBefore_ = world->google->Denials().size();
    mailsBefore_ = world->relay->Messages().size();
    auto env = ServerEnv();
    // Subclass overrides are applied last, so they replace the base settings.
    for (const auto& [k, v] : extraEnv_) env[k] = v;
    srv_ = std::make_unique<Instance>(tdb_->dsn(), env);
    // The admin key is registered directly because Instance creates it.
    secrets_.push_back({"admin key", srv_->adminKey});
    ASSERT_TRUE(srv_->Ready()) << srv_->Log();
    // This is a separate connection to the same database, opened only after the server is ready,
    // for the SQL checks.
    auto opened = db::Db::Open(GetParam(), tdb_->dsn());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
  }

  void TearDown() override {
    // A skipped test, or one that stopped before the server was built, has nothing to check.
    if (!srv_) return;
    // Whatever a test did, the server never writes a credential it handled.
    std::string log = srv_->Log();
    if (HasFailure()) std::cerr << "server log:\n" << log;
    for (const auto& [what, secret] : secrets_) {
      // An empty value would match any log, so each registered value must be non-empty.
      ASSERT_FALSE(secret.empty()) << what;
      bool found;
      // Six-digit codes are matched only as whole tokens between non-alphanumerics, so "123456"
      // inside a longer run of digits such as a timestamp does not count. Other values are plain
      // substring searches. Codes are pure digits, so they need no regex escaping.
      if (secret.size() == 6 && std::all_of(secret.begin(), secret.end(), ::isdigit)) {
        found = std::regex_search(log, std::regex("(^|[^0-9A-Za-z])" + secret + "($|[^0-9A-Za-z])"));
      } else {
        found = log.find(secret) != std::string::npos;
      }
      EXPECT_FALSE(found) << "the server log shows the " << what << " " << secret << ":\n" << log;
    }
    // Every request the server made to Apple was well formed and signed.
    auto denials = world->apple->Denials();
    // Only Apple refusals caused by this test are checked, and each must be one the test declared
    // in allowedDenials_.
    for (size_t i = denialsBefore_; i < denials.size(); ++i)
      EXPECT_TRUE(allowedDenials_.contains(denials[i])) << "Apple stand-in refused the server: " << denials[i];
  }

  // SSL_CERT_FILE points at the test CA, so the server's outgoing TLS to the providers and the
  // relay is verified against that root. The URLs are built from each provider's base address.
  std::map<std::string, std::string> ServerEnv() const {
    const auto& g = *world->google;
    const auto& a = *world->apple;
    return {
        {"SSL_CERT_FILE", world->pki->caFile.path()},
        {"KORVEL_GOOGLE_CLIENT_ID", kGoogleClient},
        {"KORVEL_GOOGLE_ISSUER", g.issuer()},
        {"KORVEL_GOOGLE_JWKS_URL", g.base() + "/oauth2/v3/certs"},
        {"KORVEL_APPLE_CLIENT_ID", kAppleClient},
        {"KORVEL_APPLE_ISSUER", a.issuer()},
        {"KORVEL_APPLE_JWKS_URL", a.base() + "/auth/keys"},
        {"KORVEL_APPLE_TOKEN_URL", a.base() + "/auth/token"},
        {"KORVEL_APPLE_REVOKE_URL", a.base() + "/auth/revoke"},
        {"KORVEL_APPLE_TEAM_ID", kAppleTeam},
        {"KORVEL_APPLE_KEY_ID", kAppleKeyID},
        {"KORVEL_APPLE_PRIVATE_KEY_FILE", world->appleKey->path()},
        {"KORVEL_ACCOUNT_TOKEN_KEY", tokenKey_},
        {"KORVEL_SMTP_HOST", "127.0.0.1"},
        {"KORVEL_SMTP_PORT", std::to_string(world->relay->port())},
        {"KORVEL_SMTP_USER", kSMTPUser},
        {"KORVEL_SMTP_PASSWORD", world->smtpPassword},
        {"KORVEL_SMTP_FROM", kFrom},
    };
  }

  // Empty values are dropped, so optional fields can be passed in without checking.
  void Secret(const std::string& what, const std::string& value) {
    if (!value.empty()) secrets_.push_back({what, value});
  }

  // The bearer header is sent only when a token is given, and every call checks the account
  // listener's certificate against the printed pin.
  Reply Request(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& token = "") {
    Call c{.method = method, .path = path, .body = body};
    if (!token.empty()) c.headers.push_back(SessionHeader(token));
    return HTTPS(srv_->account, c, srv_->pin);
  }
  // The optional code and display name are sent only when non-empty. The ID token and code are
  // registered as log secrets before the request goes out.
  Reply SignIn(const std::string& provider, const std::string& idToken, const std::string& nonce,
               const std::string& code = "", const std::string& displayName = "") {
    json body = {{"provider", provider}, {"id_token", idToken}, {"nonce", nonce}};
    if (!code.empty()) body["authorization_code"] = code;
    if (!displayName.empty()) body["display_name"] = displayName;
    Secret("ID token", idToken);
    if (!code.empty()) Secret("Apple authorization code", code);
    return Request("POST", "/api/v1/account/session", body.dump());
  }

  // Tokens expire ten minutes after issue. Empty email or name leaves the claim out. A JSON null
  // leaves email_verified out, and any other value is copied as is, so tests can pass true, false,
  // "false" or "True".
  json GoogleClaims(const std::string& sub, const std::string& email, const json& verified, const std::string& nonce,
                    const std::string& name = "") {
    json c = {{"iss", world->google->issuer()},
              {"aud", kGoogleClient},
              {"sub", sub},
              {"iat", Now()},
              {"exp", Now() + 600},
              {"nonce", nonce}};
    if (!email.empty()) c["email"] = email;
    if (!verified.is_null()) c["email_verified"] = verified;
    if (!name.empty()) c["name"] = name;
    return c;
  }
  // A Google sign-in with a fresh nonce; the answer.
  Reply Google(const std::string& sub, const std::string& email, const json& verified, const std::string& name = "") {
    // A fresh nonce per sign-in keeps the token tied to this request only.
    std::string nonce = Hex(12);
    return SignIn("google", world->google->Mint("rsa-1", "RS256", GoogleClaims(sub, email, verified, nonce, name)),
                  nonce);
  }
  Reply AppleSignIn(const std::string& sub, const std::string& code, const std::string& email = "") {
    std::string nonce = Hex(12);
    // Apple tokens use the ec-1 key with ES256. When an email is given, email_verified is the
    // string "true".
    json claims = {{"iss", world->apple->issuer()},
                   {"aud", kAppleClient},
                   {"sub", sub},
                   {"iat", Now()},
                   {"exp", Now() + 600},
                   {"nonce", nonce}};
    if (!email.empty()) claims["email"] = email, claims["email_verified"] = "true";
    return SignIn("apple", world->apple->Mint("ec-1", "ES256", claims), nonce, code);
  }

  // Checks the sign-in answer's form and returns (account id, session token).
  std::pair<std::string, std::string> SignedIn(const Reply& r) {
    // EXPECT rather than ASSERT lets callers go on. With exceptions off, parse returns a discarded
    // value on bad input, which is not an object and so reaches the early return.
    EXPECT_EQ(r.status, 200) << r.Describe();
    auto j = ordered_json::parse(r.body, nullptr, false);
    if (!j.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << r.body;
      return {};
    }
    std::vector<std::string> keys;
    // ordered_json keeps the server's key order, so this also checks that the keys come out in
    // this exact order.
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"account", "expires_at", "preferences", "token"})) << r.body;
    std::string token = j.value("token", "");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    Secret("session token", token);
    const auto& a = j["account"];
    EXPECT_TRUE(a.is_object() && a.contains("id") && a.contains("created_at") && a.contains("updated_at")) << r.body;
    EXPECT_FALSE(a.contains("mesh_id") || a.contains("MeshID")) << "the mesh id is never shown: " << r.body;
    EXPECT_TRUE(j["preferences"].is_object() && j["preferences"].contains("auto_connect")) << r.body;
    // Sessions last thirty days from creation.
    auto expires = ParseRFC3339(j.value("expires_at", ""));
    EXPECT_TRUE(expires) << r.body;
    if (expires) {
      // Thirty days is 2,592,000 seconds; one hour of slack covers clock and request time.
      EXPECT_NEAR(static_cast<double>(expires->Unix() - Now()), 30 * 86400.0, 3600.0) << r.body;
    }
    return {a.value("id", ""), token};
  }

  // A failed query returns -1, which fails any count comparison.
  int64_t Count(const std::string& sql, const db::Params& params = {}) {
    auto n = db_->QueryInt(sql, params);
    EXPECT_TRUE(n) << sql << ": " << n.error().message();
    return n ? *n : -1;
  }

  std::unique_ptr<db::testing::TestDatabase> tdb_;
  std::unique_ptr<Instance> srv_;
  std::shared_ptr<db::Db> db_;
  std::string tokenKey_;
  std::vector<std::pair<std::string, std::string>> secrets_;
  // The Apple refusal events this test causes on purpose; TearDown fails on any other.
  std::set<std::string> allowedDenials_;
  std::map<std::string, std::string> extraEnv_;  // set by subclasses before SetUp
  // Counts of provider events and relay messages taken at SetUp.
  size_t denialsBefore_ = 0, googleDenialsBefore_ = 0, mailsBefore_ = 0;
};

// ---------------------------------------------------------------------------
// Google

TEST_P(Accounts, GoogleSignInWithRSAAndECKeys) {
  // Both keys of the Google key set must verify: RSA with RS256 and EC with ES256.
  struct Case {
    const char *kid, *alg;
  } cases[] = {{"rsa-1", "RS256"}, {"ec-1", "ES256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    std::string sub = "g-" + Hex(6), nonce = Hex(12);
    std::string email = "ana." + Hex(3) + "@example.test";
    // The email is uppercased and padded and the name is padded, and the account shows both
    // trimmed with the email lowercased.
    Reply r = SignIn(
        "google",
        world->google->Mint(c.kid, c.alg, GoogleClaims(sub, "  " + Upper(email) + " ", true, nonce, "  Ana Test ")),
        nonce);
    auto [id, token] = SignedIn(r);
    auto account = r.Json()["account"];
    EXPECT_EQ(account.value("email", ""), email) << r.body;
    EXPECT_EQ(account.value("display_name", ""), "Ana Test") << r.body;

    Reply me = Request("GET", "/api/v1/account/me", "", token);
    ASSERT_EQ(me.status, 200) << me.Describe();
    EXPECT_EQ(me.Json().value("id", ""), id);

    // The same Google subject again, with the provider written loosely:
    // the same account, a new session.
    std::string nonce2 = Hex(12);
    auto [id2, token2] =
        SignedIn(SignIn(" GOOGLE ", world->google->Mint(c.kid, c.alg, GoogleClaims(sub, email, true, nonce2)), nonce2));
    EXPECT_EQ(id2, id);
    EXPECT_NE(token2, token);
    // Two sign-ins of one subject leave exactly one identity row.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM \"account_identities\" WHERE \"account_id\" = ? AND \"provider\" = "
                    "'google' AND \"subject\" = ?",
                    {id, sub}),
              1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM \"accounts\" WHERE \"id\" = ? AND \"mesh_id\" = ?", {id, id}), 1)
        << "a new account's mesh is its own id";
  }
}

// A key named held is added to the provider without being published, so the server can never find
// it, even after refetching the key set.
TEST_P(Accounts, GoogleSignInRefusesTokensThatDoNotProveTheIdentity) {
  auto& g = *world->google;
  const std::string held = "held-" + Hex(4);
  g.AddKey(held, "RSA", /*publish=*/false);
  const std::string n = Hex(12);
  auto claims = [&](std::function<void(json&)> edit = {}) {
    json c = GoogleClaims("g-" + Hex(6), "eve@example.test", true, n);
    if (edit) edit(c);
    return c;
  };
  std::string valid = g.Mint("rsa-1", "RS256", claims());
  auto parts = Split(valid, ".");
  json forgedClaims = claims([](json& c) { c["sub"] = "someone-else"; });
  // The header and signature come from the valid token and only the payload is replaced, so the
  // signature no longer covers the claims.
  std::string tampered = parts[0] + "." + Base64URLEncodeRaw(forgedClaims.dump()) + "." + parts[2];

  struct Case {
    std::string name, token, nonce;
  } cases[] = {
      {"alg none", g.Mint("rsa-1", "none", claims()), n},
      {"HS256 keyed with the published RSA key", g.Mint("rsa-1", "HS256", claims()), n},
      {"HS256 keyed with the published EC key", g.Mint("ec-1", "HS256", claims()), n},
      {"audience of another client", g.Mint("rsa-1", "RS256", claims([](json& c) { c["aud"] = "other.apps.test"; })),
       n},
      {"audience of the Apple client", g.Mint("rsa-1", "RS256", claims([](json& c) { c["aud"] = kAppleClient; })), n},
      {"issuer of the Apple provider",
       g.Mint("rsa-1", "RS256", claims([](json& c) { c["iss"] = world->apple->issuer(); })), n},
      {"issuer with a trailing slash", g.Mint("rsa-1", "RS256", claims([&](json& c) { c["iss"] = g.issuer() + "/"; })),
       n},
      {"expired an hour ago", g.Mint("rsa-1", "RS256", claims([](json& c) {
                                       c["iat"] = Now() - 7200;
                                       c["exp"] = Now() - 3600;
                                     })),
       n},
      {"nonce of another sign-in", g.Mint("rsa-1", "RS256", claims()), Hex(12)},
      {"nonce differing in case", g.Mint("rsa-1", "RS256", claims([](json& c) { c["nonce"] = "AbCdEf0123"; })),
       "abcdef0123"},
      {"no nonce in the token", g.Mint("rsa-1", "RS256", claims([](json& c) { c.erase("nonce"); })), n},
      {"kid missing from the key set, even after a refetch", g.Mint(held, "RS256", claims()), n},
      {"published kid, another key's signature", g.Mint(held, "RS256", claims(), {{"kid", "rsa-1"}}), n},
      {"signed by the Apple stand-in's key of the same kid", world->apple->Mint("ec-1", "ES256", claims()), n},
      {"claims changed after signing", tampered, n},
      {"empty token", "", n},
      {"not a JWT", "not-a-token", n},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = SignIn("google", c.token, c.nonce);
    EXPECT_EQ(r.status, 401) << r.Describe();
    EXPECT_EQ(r.Message(), kIdentityRefused);
  }
  // None of the refused tokens left an account or a session behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"accounts\""), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"account_sessions\""), 0);

  // The same valid token is accepted, so the refusals above were about what
  // each case changed.
  SignedIn(SignIn("google", valid, n));
}

// These checks run before any token is verified: body syntax, provider name, a nonce that is blank
// after trimming, and the Apple code. The token itself is signed and carries no email claims.
TEST_P(Accounts, SignInRequestsThatAreIncompleteAreRefusedBeforeVerification) {
  std::string token = world->google->Mint("rsa-1", "RS256", GoogleClaims("g-" + Hex(4), "", nullptr, "n"));
  struct Case {
    std::string name, body;
    int status;
    std::string message;
  } cases[] = {
      {"not JSON", "{", 400, "Invalid request body"},
      {"another provider", json{{"provider", "facebook"}, {"id_token", token}, {"nonce", "n"}}.dump(), 400,
       "Apple or Google provider required"},
      {"blank nonce", json{{"provider", "google"}, {"id_token", token}, {"nonce", "  "}}.dump(), 400,
       "Sign-in nonce required"},
      {"Apple without a code", json{{"provider", "apple"}, {"id_token", token}, {"nonce", "n"}}.dump(), 400,
       "Apple authorization code required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Request("POST", "/api/v1/account/session", c.body);
    EXPECT_EQ(r.status, c.status) << r.Describe();
    EXPECT_EQ(r.Message(), c.message);
  }
}

// ---------------------------------------------------------------------------
// Apple

TEST_P(Accounts, AppleSignInKeepsTheGrantSealedAndAccountDeletionRevokesIt) {
  // AddCode makes the Apple provider answer this code with a grant for sub that holds refresh
  // token rt1. The server exchanges the code during sign-in and stores the refresh token sealed.
  auto& a = *world->apple;
  const std::string sub = "001234." + Hex(8) + ".0042";
  const std::string code1 = "c" + Hex(10), rt1 = "r" + Hex(16);
  Secret("Apple refresh token", rt1);
  a.AddCode(code1, sub, rt1);
  auto [id, token] = SignedIn(AppleSignIn(sub, code1, "ana@privaterelay.apple.test"));
  auto events = a.Events();
  // The provider writes the event before answering, so it is readable once the sign-in has
  // returned.
  EXPECT_NE(std::find(events.begin(), events.end(), "exchange ok " + code1), events.end());

  auto stored = db_->Query(
      "SELECT \"t\".\"ciphertext\" FROM \"account_provider_tokens\" \"t\" JOIN \"account_identities\" \"i\" ON "
      "\"i\".\"id\" = \"t\".\"identity_id\" WHERE \"i\".\"account_id\" = ? AND \"i\".\"provider\" = 'apple' AND "
      "\"i\".\"subject\" = ?",
      {id, sub});
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->size(), 1u);
  const std::string sealed1 = (*stored)[0].Text(0);
  EXPECT_EQ(sealed1.find(rt1), std::string::npos) << "the refresh token is stored sealed";
  auto raw = Base64URLDecodeRaw(sealed1);
  ASSERT_TRUE(raw) << "sealed text is unpadded base64url: " << sealed1;
  // The layout is a 12-byte nonce, ciphertext as long as the token and a 16-byte tag. rt1 is "r"
  // plus 32 hex characters, 33 bytes, so 61 bytes in all.
  EXPECT_EQ(raw->size(), 12 + rt1.size() + 16) << "nonce, ciphertext and tag";

  // A second Apple sign-in of the same identity replaces the stored grant.
  const std::string code2 = "c" + Hex(10), rt2 = "r" + Hex(16);
  Secret("Apple refresh token", rt2);
  a.AddCode(code2, sub, rt2);
  auto [id2, token2] = SignedIn(AppleSignIn(sub, code2));
  EXPECT_EQ(id2, id);
  auto again = db_->Query("SELECT \"ciphertext\" FROM \"account_provider_tokens\"");
  ASSERT_TRUE(again && again->size() == 1u);
  // Still one row, and different sealed text, so the second grant replaced the first.
  EXPECT_NE((*again)[0].Text(0), sealed1);
  auto revoked = a.Revoked();
  EXPECT_EQ(std::count(revoked.begin(), revoked.end(), rt1), 0) << "a replaced grant is not revoked at sign-in";

  // Deleting the account revokes only the stored grant rt2 at Apple and removes tokens, identities
  // and the account. Both sessions then get 401 with a Bearer challenge.
  Reply del = Request("DELETE", "/api/v1/account/", "", token);
  ASSERT_EQ(del.status, 200) << del.Describe();
  EXPECT_EQ(del.Json(), json({{"status", "deleted"}}));
  revoked = a.Revoked();
  EXPECT_EQ(std::count(revoked.begin(), revoked.end(), rt2), 1) << "the stored grant is revoked at Apple";
  EXPECT_EQ(std::count(revoked.begin(), revoked.end(), rt1), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"account_provider_tokens\""), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"accounts\""), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"account_identities\""), 0);

  for (const auto& t : {token, token2}) {
    Reply gone = Request("DELETE", "/api/v1/account/", "", t);
    EXPECT_EQ(gone.status, 401) << gone.Describe();
    EXPECT_EQ(gone.Message(), "Account session required");
    EXPECT_EQ(gone.headers["www-authenticate"], "Bearer realm=\"korvel-account\"");
  }
}

// A code whose grant belongs to another subject is refused with 401. The grant it produced is
// revoked at once and nothing is stored.
TEST_P(Accounts, AppleCodeOfAnotherSubjectIsRevokedAndRefused) {
  auto& a = *world->apple;
  const std::string sub = "001234." + Hex(8) + ".0001", other = "009999." + Hex(8) + ".0002";
  const std::string code = "c" + Hex(10), rt = "r" + Hex(16);
  Secret("Apple refresh token", rt);
  a.AddCode(code, other, rt);
  Reply r = AppleSignIn(sub, code);
  EXPECT_EQ(r.status, 401) << r.Describe();
  EXPECT_EQ(r.Message(), "Apple authorization code does not match the signed-in identity");
  auto revoked = a.Revoked();
  EXPECT_EQ(std::count(revoked.begin(), revoked.end(), rt), 1) << "the mismatched grant is revoked at once";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"accounts\""), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"account_provider_tokens\""), 0);
}

// The Apple provider is set to answer revocation with 503 for just this request and is reset right
// after, because it serves the later tests too. Deletion must still finish and log the failure
// under the account id.
TEST_P(Accounts, AccountDeletionGoesOnWhenAppleRefusesTheRevocation) {
  auto& a = *world->apple;
  const std::string sub = "001234." + Hex(8) + ".0005", code = "c" + Hex(10), rt = "r" + Hex(16);
  Secret("Apple refresh token", rt);
  a.AddCode(code, sub, rt);
  auto [id, token] = SignedIn(AppleSignIn(sub, code));
  a.SetRevokeStatus(503);
  Reply del = Request("DELETE", "/api/v1/account/", "", token);
  a.SetRevokeStatus(200);
  EXPECT_EQ(del.status, 200) << del.Describe();
  EXPECT_EQ(del.Json(), json({{"status", "deleted"}}));
  auto events = a.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "revoke failed 503 " + rt), events.end())
      << "the server tried to revoke the stored grant";
  EXPECT_TRUE(LogLine(srv_->Log(), "account " + id + ": failed to revoke the Apple grant, deleting anyway: "))
      << srv_->Log();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"accounts\""), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"account_provider_tokens\""), 0);
}

// An unknown code makes the provider refuse the exchange, so that refusal is added to the allowed
// list and no grant exists. In the other two cases the exchange returns a refresh token alongside
// an unusable id_token, so the server must revoke it. Every case ends with 502 and no account.
TEST_P(Accounts, AppleExchangeFailuresEndTheSignInAndLeaveNoGrantAlive) {
  auto& a = *world->apple;
  struct Case {
    std::string name;
    bool registered;
    std::optional<std::string> idToken;
  } cases[] = {
      {"code Apple does not know", false, std::nullopt},
      {"grant whose id_token is not a JWT", true, "not-a-jwt"},
      {"grant whose id_token has no subject", true,
       Base64URLEncodeRaw(R"({"alg":"none"})") + "." + Base64URLEncodeRaw(R"({"iss":"x"})") + ".sig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = "001234." + Hex(8) + ".0003", code = "c" + Hex(10), rt = "r" + Hex(16);
    Secret("Apple refresh token", rt);
    if (c.registered)
      a.AddCode(code, sub, rt, c.idToken);
    else
      allowedDenials_.insert("exchange denied unknown-code " + code);
    Reply r = AppleSignIn(sub, code);
    EXPECT_EQ(r.status, 502) << r.Describe();
    EXPECT_EQ(r.Message(), "Failed to complete Apple sign-in");
    auto revoked = a.Revoked();
    EXPECT_EQ(std::count(revoked.begin(), revoked.end(), rt), c.registered ? 1 : 0);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"accounts\""), 0);
}

// ---------------------------------------------------------------------------
// E-mail codes

std::string ExpectedMail(const std::string& to, const std::string& code) {
  // The exact bytes expected at the relay: CRLF line endings, this header order, the display-form
  // sender and the code line that RequestCode extracts.
  return "From: " + kFrom + "\r\nTo: " + to +
         "\r\nSubject: Tu codigo de acceso para Korvel\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
         "charset=utf-8\r\n\r\nTu codigo de un solo uso es: " +
         code + "\r\n\r\nEste codigo expirara en 10 minutos. Si no lo has pedido, ignora este mensaje.\r\n";
}

class EmailAccounts : public Accounts {
 protected:
  // Requests a code for email through the relay and returns it.
  std::string RequestCode(const std::string& email, const std::string& normalized) {
    // Exactly one new relay message must arrive. It must have come over TLS, with the normalized
    // recipient and the bare sender address in the envelope, and its body must match ExpectedMail
    // in full. On any failure it returns "", so callers' size checks fail too.
    size_t before = world->relay->Messages().size();
    Reply r = Request("POST", "/api/v1/account/otp/request", json{{"email", email}}.dump());
    EXPECT_EQ(r.status, 200) << r.Describe();
    EXPECT_EQ(r.Json(), json({{"status", "otp_sent"}}));
    auto mails = world->relay->Messages();
    if (mails.size() != before + 1) {
      ADD_FAILURE() << "expected one new message at the relay, got " << mails.size() - before;
      return "";
    }
    const auto& m = mails.back();
    EXPECT_TRUE(m.tls) << "the relay offered STARTTLS";
    EXPECT_EQ(m.to, normalized);
    EXPECT_EQ(m.from, kFromAddress);
    std::smatch code;
    if (!std::regex_search(m.data, code, std::regex("Tu codigo de un solo uso es: ([0-9]{6})\r\n"))) {
      ADD_FAILURE() << "no code in the message:\n" << m.data;
      return "";
    }
    EXPECT_EQ(m.data, ExpectedMail(normalized, code[1].str()));
    Secret("e-mail code", code[1].str());
    return code[1].str();
  }
  Reply Verify(const std::string& email, const std::string& code) {
    return Request("POST", "/api/v1/account/otp/verify", json{{"email", email}, {"code", code}}.dump());
  }
  // An e-mail-code sign-in; (account id, session token).
  std::pair<std::string, std::string> EmailSignIn(const std::string& email) {
    // The address is used both as written and as normalized, so callers must pass an already
    // normalized address.
    return SignedIn(Verify(email, RequestCode(email, email)));
  }
};

// The written form is uppercased and padded. The relay sees the normalized address, and verifying
// with the written form still works.
TEST_P(EmailAccounts, CodeSentThroughTheRelaySignsIn) {
  const std::string normalized = "ana." + Hex(3) + "@example.test";
  const std::string written = "  " + Upper(normalized) + " ";
  std::string code = RequestCode(written, normalized);
  ASSERT_EQ(code.size(), 6u);
  auto auth = world->relay->AuthLines();
  EXPECT_NE(std::find(auth.begin(), auth.end(), "auth PLAIN " + kSMTPUser + " ok tls"), auth.end())
      << "AUTH PLAIN inside TLS";

  // Picks a six-digit value that is sure to differ from the real code.
  std::string wrong = code == "000000" ? "000001" : "000000";
  Reply bad = Verify(normalized, wrong);
  EXPECT_EQ(bad.status, 401) << bad.Describe();
  EXPECT_EQ(bad.Message(), "Invalid or expired OTP");

  auto [id, token] = SignedIn(Verify(written, code));
  Reply me = Request("GET", "/api/v1/account/me", "", token);
  ASSERT_EQ(me.status, 200) << me.Describe();
  EXPECT_EQ(me.Json().value("email", ""), normalized);
  EXPECT_EQ(me.Json().value("id", ""), id);

  // A code signs in once only.
  Reply reused = Verify(normalized, code);
  EXPECT_EQ(reused.status, 401) << reused.Describe();
  EXPECT_EQ(reused.Message(), "Invalid or expired OTP");

  Reply out = Request("POST", "/api/v1/account/logout", "", token);
  EXPECT_EQ(out.status, 200) << out.Describe();
  EXPECT_EQ(out.Json(), json({{"status", "signed_out"}}));
  EXPECT_EQ(Request("GET", "/api/v1/account/me", "", token).status, 401);
}

// Four wrong guesses still leave the real code usable, while a fifth wrong guess ends it, so the
// real code is refused afterwards. Wrong values are code+1+i modulo 1,000,000, zero-padded: for
// 999999 the first is "000000". Offsets 1 to 5 never wrap back to the code itself.
TEST_P(EmailAccounts, FourWrongGuessesLeaveTheCodeAndTheFifthEndsIt) {
  for (int wrongGuesses : {4, 5}) {
    SCOPED_TRACE(std::to_string(wrongGuesses) + " wrong guesses");
    const std::string email = "guess." + Hex(3) + "@example.test";
    std::string code = RequestCode(email, email);
    ASSERT_EQ(code.size(), 6u);
    for (int i = 0; i < wrongGuesses; ++i) {
      std::string wrong = std::to_string((std::stoi(code) + 1 + i) % 1000000);
      wrong = std::string(6 - wrong.size(), '0') + wrong;
      EXPECT_EQ(Verify(email, wrong).status, 401);
    }
    Reply r = Verify(email, code);
    if (wrongGuesses == 4) {
      SignedIn(r);
    } else {
      EXPECT_EQ(r.status, 401) << r.Describe();
      EXPECT_EQ(r.Message(), "Invalid or expired OTP");
    }
  }
}

// Requesting again replaces the pending code. Two random codes can be equal (one chance in a
// million), and then the first code's refusal cannot be checked.
TEST_P(EmailAccounts, ANewCodeReplacesThePendingOne) {
  const std::string email = "again." + Hex(3) + "@example.test";
  std::string first = RequestCode(email, email);
  std::string second = RequestCode(email, email);
  ASSERT_EQ(first.size(), 6u);
  ASSERT_EQ(second.size(), 6u);
  if (first != second) {
    Reply old = Verify(email, first);
    EXPECT_EQ(old.status, 401) << old.Describe();
  }
  SignedIn(Verify(email, second));
}

class ReviewAccounts : public EmailAccounts {
 protected:
  ReviewAccounts() {
    // The configured address and code are padded and mixed-case, and the server trims and
    // case-folds them.
    extraEnv_ = {{"KORVEL_REVIEW_EMAIL", " Review@Korvel.TEST "}, {"KORVEL_REVIEW_OTP", " 314159 "}};
    // The fixed code is six digits, so TearDown looks for it only as a whole token.
    Secret("review code", "314159");
  }
};

// The configured address gets no mail and signs in with the fixed code, while other addresses
// still go through the relay.
TEST_P(ReviewAccounts, TheReviewAddressSignsInWithTheFixedCodeAndNoMail) {
  size_t before = world->relay->Messages().size();
  Reply r = Request("POST", "/api/v1/account/otp/request", json{{"email", "review@korvel.test"}}.dump());
  EXPECT_EQ(r.status, 200) << r.Describe();
  EXPECT_EQ(r.Json(), json({{"status", "otp_sent"}}));
  EXPECT_EQ(world->relay->Messages().size(), before) << "no mail for the review address";
  auto [id, token] = SignedIn(Verify("review@korvel.test", "314159"));
  EXPECT_FALSE(id.empty());
  // Anyone else still gets a real code by mail.
  const std::string other = "real." + Hex(3) + "@example.test";
  EXPECT_EQ(RequestCode(other, other).size(), 6u);
}

class MailFailureAccounts : public EmailAccounts {
 protected:
  MailFailureAccounts() {
    // The relay refuses this password. It is initialised before the constructor body runs, so it
    // already holds its value here.
    extraEnv_ = {{"KORVEL_SMTP_PASSWORD", wrongPassword_}};
    Secret("refused SMTP password", wrongPassword_);
  }
  const std::string wrongPassword_ = "wrong-pw-" + Hex(8);
};

// A refused SMTP login makes the request fail with 502 and no message delivered. The relay records
// the refused AUTH as having come over TLS, and the log names the relay's host and port without
// the password.
TEST_P(MailFailureAccounts, AFailedDeliveryIsA502AndTheLogKeepsThePasswordOut) {
  size_t before = world->relay->Messages().size();
  Reply r = Request("POST", "/api/v1/account/otp/request", json{{"email", "bob@example.test"}}.dump());
  EXPECT_EQ(r.status, 502) << r.Describe();
  EXPECT_EQ(r.Message(), "Failed to send the code");
  EXPECT_EQ(world->relay->Messages().size(), before);
  auto auth = world->relay->AuthLines();
  EXPECT_NE(std::find(auth.begin(), auth.end(), "auth PLAIN " + kSMTPUser + " denied tls"), auth.end());
  EXPECT_TRUE(LogLine(
      srv_->Log(), "email otp: delivery failed: smtp relay 127.0.0.1:" + std::to_string(world->relay->port()) + ": "))
      << srv_->Log();
}

// An attacker who controls a Google account showing someone else's address,
// unverified, must never reach that person's account, whichever signs in
// first; a verified sign-in of the owner links to the owner's account.
TEST_P(EmailAccounts, UnverifiedGoogleEmailNeverLinksToAnAccount) {
  {
    SCOPED_TRACE("attacker first");
    const std::string victim = "victim." + Hex(3) + "@example.test";
    auto [attacker, attackerToken] = SignedIn(Google("atk-" + Hex(4), victim, false));
    auto [owner, ownerToken] = EmailSignIn(victim);
    EXPECT_NE(owner, attacker) << "the owner's verified sign-in got the attacker's account";
    auto [ownerGoogle, t3] = SignedIn(Google("own-" + Hex(4), victim, true));
    EXPECT_EQ(ownerGoogle, owner);
    auto [attackerAgain, t4] = SignedIn(Google("atk2-" + Hex(4), victim, "false"));
    EXPECT_NE(attackerAgain, owner);
  }
  {
    // E-mail owner first: a Google token with no email_verified claim gets a new account. A token
    // with "True" and a padded uppercase address links to the owner's account, which then has two
    // identities, e-mail and Google.
    SCOPED_TRACE("owner first");
    const std::string victim = "victim." + Hex(3) + "@example.test";
    auto [owner, ownerToken] = EmailSignIn(victim);
    auto [attacker, attackerToken] = SignedIn(Google("atk-" + Hex(4), victim, nullptr));
    EXPECT_NE(attacker, owner) << "an unverified e-mail linked to the owner's account";
    auto [ownerGoogle, t3] = SignedIn(Google("own-" + Hex(4), "  " + Upper(victim), "True"));
    EXPECT_EQ(ownerGoogle, owner) << "a verified Google sign-in links to the e-mail account";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM \"accounts\" WHERE \"id\" = ? AND \"mesh_id\" = ?", {owner, owner}), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM \"account_identities\" WHERE \"account_id\" = ?", {owner}), 2);
  }
}

// ---------------------------------------------------------------------------
// Devices

TEST_P(Accounts, EnrollmentKeyRegistersANodeIntoTheAccountMesh) {
  // The second account has no email at all, and it is used only to check isolation.
  auto [id, token] = SignedIn(Google("g-" + Hex(4), "dev." + Hex(3) + "@example.test", true));
  auto [otherID, otherToken] = SignedIn(Google("g-" + Hex(4), "", nullptr));
  Reply k = Request("POST", "/api/v1/account/enrollment-key", "", token);
  ASSERT_EQ(k.status, 200) << k.Describe();
  std::string key = k.Json().value("key", "");
  ASSERT_FALSE(key.empty()) << k.body;
  Secret("enrollment key", key);
  // Both mesh_id and user of the enrollment key row are the account id.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"pre_auth_keys\" WHERE \"mesh_id\" = ? AND \"user\" = ?", {id, id}), 1);

  // The node registers through gRPC on the main server over a channel pinned to its certificate,
  // using a fresh node key and the enrollment key.
  auto stub = v1::ControlService::NewStub(e2e::PinnedChannel(*srv_->server));
  grpc::ClientContext ctx;
  v1::RegisterNodeRequest req;
  auto kp = crypto::GenerateKeyPair();
  req.set_node_key(Base64Encode(crypto::AsBytes(kp->PublicKey)));
  req.set_auth_key(key);
  req.set_hostname("laptop");
  req.set_os("linux");
  v1::RegisterNodeResponse resp;
  auto st = stub->RegisterNode(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();

  Reply list = Request("GET", "/api/v1/account/nodes", "", token);
  ASSERT_EQ(list.status, 200) << list.Describe();
  auto data = list.Json()["data"];
  ASSERT_TRUE(data.is_array() && data.size() == 1u) << list.body;
  // Node records keep their field names in JSON.
  std::string node = data[0].value("ID", "");
  ASSERT_FALSE(node.empty()) << list.body;
  EXPECT_EQ(data[0].value("MeshID", ""), id);
  EXPECT_EQ(data[0].value("Hostname", ""), "laptop");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM \"node_models\" WHERE \"id\" = ? AND \"mesh_id\" = ?", {node, id}), 1);

  Reply theirs = Request("GET", "/api/v1/account/nodes", "", otherToken);
  EXPECT_EQ(theirs.Json()["data"], json::array()) << "another account sees none of it";
  // Another account's delete gets 404 rather than a permission error.
  EXPECT_EQ(Request("DELETE", "/api/v1/account/nodes/" + PathSegment(node), "", otherToken).status, 404);

  Reply renamed =
      Request("PATCH", "/api/v1/account/nodes/" + PathSegment(node), json{{"hostname", "work-laptop"}}.dump(), token);
  EXPECT_EQ(renamed.status, 200) << renamed.Describe();
  EXPECT_EQ(renamed.Json(), json({{"hostname", "work-laptop"}, {"status", "renamed"}}));
  Reply removed = Request("DELETE", "/api/v1/account/nodes/" + PathSegment(node), "", token);
  EXPECT_EQ(removed.status, 200) << removed.Describe();
  EXPECT_EQ(Request("GET", "/api/v1/account/nodes", "", token).Json()["data"], json::array());
}

// Accounts and EmailAccounts run on both drivers, with PostgreSQL skipped in SetUp when no DSN is
// given. The mail-failure and fixed-code suites run on SQLite only.
INSTANTIATE_TEST_SUITE_P(Drivers, Accounts, ::testing::Values(Driver::kSQLite, Driver::kPostgres),
                         db::testing::DriverName);
INSTANTIATE_TEST_SUITE_P(Drivers, EmailAccounts, ::testing::Values(Driver::kSQLite, Driver::kPostgres),
                         db::testing::DriverName);
INSTANTIATE_TEST_SUITE_P(Drivers, MailFailureAccounts, ::testing::Values(Driver::kSQLite), db::testing::DriverName);
INSTANTIATE_TEST_SUITE_P(Drivers, ReviewAccounts, ::testing::Values(Driver::kSQLite), db::testing::DriverName);

// ---------------------------------------------------------------------------
// Waitlist forwarding and start-up

int64_t WaitlistRows(const std::string& dsn, const std::string& email = "") {
  // Returns -1 if the database cannot be opened or queried, so count checks fail.
  auto d = db::Db::Open(Driver::kSQLite, dsn);
  if (!d) return -1;
  auto n = email.empty() ? (*d)->QueryInt("SELECT COUNT(*) FROM \"waitlist_entries\"")
                         : (*d)->QueryInt("SELECT COUNT(*) FROM \"waitlist_entries\" WHERE \"email\" = ?", {email});
  return n ? *n : -1;
}

// A server with no identity providers or relay configured, only the given environment. tdb is
// declared first so its DSN exists when inst is built.
struct PlainServer {
  explicit PlainServer(std::map<std::string, std::string> env = {})
      : tdb(Driver::kSQLite), inst(tdb.dsn(), std::move(env)) {}
  db::testing::TestDatabase tdb;
  Instance inst;
};

// The target is pinned with the pin it printed at start, and the forward URL is padded so trimming
// is also covered. Entries sent to either listener of the front server reach the target with
// lowercased email and locale, and the front stores none.
TEST(AccountsWaitlist, ForwardedEntriesArriveAtThePinnedServerOnly) {
  PlainServer target;
  ASSERT_TRUE(target.inst.Ready()) << target.inst.Log();
  const std::string url = "https://127.0.0.1:" + std::to_string(target.inst.server->http) + "/api/v1/waitlist";

  PlainServer front({{"KORVEL_WAITLIST_FORWARD_URL", "  " + url + " "}, {"KORVEL_WAITLIST_TLS_PIN", target.inst.pin}});
  ASSERT_TRUE(front.inst.Ready()) << front.inst.Log();
  const std::string viaAccount = "zoe." + Hex(3) + "@example.test", viaMain = "max." + Hex(3) + "@example.test";
  struct Case {
    std::string name;
    int port;
    std::string email, locale;
  } cases[] = {
      {"account listener", front.inst.account, viaAccount, "ES"},
      {"main listener", front.inst.server->http, viaMain, "ca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = {{"email", " " + Upper(c.email) + " "}, {"locale", c.locale}, {"consent", true}, {"website", ""}};
    Reply r = HTTPS(c.port, {.method = "POST", .path = "/api/v1/waitlist", .body = body.dump()}, front.inst.pin);
    EXPECT_EQ(r.status, 200) << r.Describe() << front.inst.Log();
    EXPECT_EQ(r.Json(), json({{"status", "accepted"}}));
    auto d = db::Db::Open(Driver::kSQLite, target.tdb.dsn());
    ASSERT_TRUE(d);
    auto row = (*d)->QueryRow("SELECT \"locale\" FROM \"waitlist_entries\" WHERE \"email\" = ?", {c.email});
    ASSERT_TRUE(row) << "not at the target: " << row.error().message() << target.inst.Log();
    EXPECT_EQ(row->Text(0), ToLower(c.locale));
  }
  EXPECT_EQ(WaitlistRows(target.tdb.dsn()), 2);
  EXPECT_EQ(WaitlistRows(front.tdb.dsn()), 0) << "a forwarding server stores nothing itself";

  // A target whose key is not the pinned one gets nothing, and neither
  // does the forwarding server.
  PlainServer misPinned(
      {{"KORVEL_WAITLIST_FORWARD_URL", url}, {"KORVEL_WAITLIST_TLS_PIN", testtls::Key::NewEC().Pin().String()}});
  ASSERT_TRUE(misPinned.inst.Ready()) << misPinned.inst.Log();
  const std::string refused = "eve." + Hex(3) + "@example.test";
  json body = {{"email", refused}, {"locale", "en"}, {"consent", true}, {"website", ""}};
  Reply r = HTTPS(misPinned.inst.account, {.method = "POST", .path = "/api/v1/waitlist", .body = body.dump()},
                  misPinned.inst.pin);
  EXPECT_EQ(r.status, 502) << r.Describe();
  EXPECT_EQ(r.Message(), "Could not save the request");
  EXPECT_EQ(WaitlistRows(target.tdb.dsn(), refused), 0);
  EXPECT_EQ(WaitlistRows(misPinned.tdb.dsn()), 0);

  // A pinned target that answers with an error status is a failure too
  // (the identity-provider stand-in knows no waitlist route: 404).
  PlainServer toStandIn({{"KORVEL_WAITLIST_FORWARD_URL", world->google->base() + "/api/v1/waitlist"},
                         {"KORVEL_WAITLIST_TLS_PIN", world->pki->leafKey.Pin().String()}});
  ASSERT_TRUE(toStandIn.inst.Ready()) << toStandIn.inst.Log();
  r = HTTPS(toStandIn.inst.account, {.method = "POST", .path = "/api/v1/waitlist", .body = body.dump()},
            toStandIn.inst.pin);
  EXPECT_EQ(r.status, 502) << r.Describe();
  EXPECT_EQ(r.Message(), "Could not save the request");
  EXPECT_NE(toStandIn.inst.Log().find("waitlist: forwarding failed: Not Found\n"), std::string::npos)
      << "the log names the target's answer by its reason phrase" << toStandIn.inst.Log();
  EXPECT_EQ(WaitlistRows(toStandIn.tdb.dsn()), 0);
}

// Without Google, Apple token handling or a mail relay configured, each
// sign-in path says so (the Apple client id has a built-in default, so the
// verifier itself always exists).
TEST(AccountsUnconfigured, EachSignInPathSaysWhatIsMissing) {
  // Google refuses like any bad token, with 401 and the shared message, while Apple and e-mail
  // sign-in answer 503 naming what is not configured.
  PlainServer s;
  ASSERT_TRUE(s.inst.Ready()) << s.inst.Log();
  struct Case {
    std::string name, path, body;
    int status;
    std::string message;
  } cases[] = {
      {"Google", "/api/v1/account/session", json{{"provider", "google"}, {"id_token", "x.y.z"}, {"nonce", "n"}}.dump(),
       401, kIdentityRefused},
      {"Apple", "/api/v1/account/session",
       json{{"provider", "apple"}, {"id_token", "x.y.z"}, {"nonce", "n"}, {"authorization_code", "c"}}.dump(), 503,
       "Apple sign-in is not fully configured"},
      {"e-mail", "/api/v1/account/otp/request", json{{"email", "ana@example.test"}}.dump(), 503,
       "Email sign-in is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = HTTPS(s.inst.account, {.method = "POST", .path = c.path, .body = c.body}, s.inst.pin);
    EXPECT_EQ(r.status, c.status) << r.Describe();
    EXPECT_EQ(r.Message(), c.message);
  }
}

// Each bad setting must make the server exit with status 1 before its account listener starts, and
// leave a stderr line starting with the message. The two fixed messages must match the whole line;
// for the malformed pin only the prefix is checked.
TEST(AccountsStartup, WaitlistForwardingSettingsThatCannotWorkStopTheStart) {
  const std::string noWay =
      "Failed to configure waitlist forwarding trust: tlsid: no way to verify the server's identity: pass "
      "--tls-pin=sha256:... (printed by korvel-server at startup), or --tls-ca=<file> for a private CA, or "
      "--tls-system for a publicly trusted certificate";
  const std::string notHTTPS = "KORVEL_WAITLIST_FORWARD_URL must be an absolute HTTPS URL";
  struct Case {
    std::string name, url, pin, message;
  } cases[] = {
      {"plain HTTP", "http://x", "", notHTTPS},
      {"plain HTTP, even with a pin", "http://127.0.0.1:9/api/v1/waitlist", testtls::Key::NewEC().Pin().String(),
       notHTTPS},
      {"no host", "https:///api/v1/waitlist", "", notHTTPS},
      {"a port but no host", "https://:443/api/v1/waitlist", "", notHTTPS},
      {"a port that is not a number", "https://h:abc/", "", notHTTPS},
      {"scheme in capitals", "HTTPS://127.0.0.1:9/", "", notHTTPS},
      {"user information is allowed", "https://user@127.0.0.1:9/api/v1/waitlist", "", noWay},
      {"no scheme", "127.0.0.1:8443/api/v1/waitlist", "", notHTTPS},
      {"HTTPS without a pin", "https://127.0.0.1:9/api/v1/waitlist", "", noWay},
      {"HTTPS with a blank pin", "https://127.0.0.1:9/api/v1/waitlist", "   ", noWay},
      {"HTTPS with a malformed pin", "https://127.0.0.1:9/api/v1/waitlist", "sha256:not-hex",
       "Failed to configure waitlist forwarding trust: tlsid: malformed pin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = {{"KORVEL_WAITLIST_FORWARD_URL", c.url}};
    // With an empty pin the variable keeps the unset marker from Instance. The blank "   " is
    // non-empty, so it is passed and must be treated as no pin.
    if (!c.pin.empty()) env["KORVEL_WAITLIST_TLS_PIN"] = c.pin;
    PlainServer s(env);
    // Ready is not called here because the server is expected to exit. Wait gives nothing back if
    // the process is still running after 60 seconds.
    auto status = s.inst.server->proc->Wait(60s);
    ASSERT_TRUE(status) << "still running:\n" << s.inst.Log();
    EXPECT_EQ(*status, 1);
    std::string log = s.inst.server->proc->Stderr();
    auto line = LogLine(log, c.message);
    ASSERT_TRUE(line) << "no line starting with " << c.message << " in (" << log.size() << " bytes):\n" << log;
    if (c.message == notHTTPS || c.message == noWay) {
      EXPECT_EQ(*line, c.message);
    }
    EXPECT_EQ(log.find("Starting public account HTTPS server"), std::string::npos) << "no listener before it";
  }
}

}  // namespace
}  // namespace korvel::accounts_e2e
