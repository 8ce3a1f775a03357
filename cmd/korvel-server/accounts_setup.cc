/*
 * Builds, from environment variables, the optional account services of the control server: a
 * forwarder that posts waitlist sign-ups to an HTTPS URL, a verifier of Google and Apple sign-in
 * tokens, hooks that exchange, store and revoke Apple refresh tokens, and a one-time-code mail
 * sender. Each builder returns an empty function or null pointer when its variables are not set.
 * The waitlist and Apple builders return an error when their settings are present but unusable;
 * the identity verifier logs and returns null instead. The helpers Env, ReasonPhrase, the Sealer
 * adapter and ProviderEndpoints serve these builders.
 */
#include "cmd/korvel-server/accounts_setup.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "cmd/korvel-server/startup.h"
#include "pkg/base/crypto.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/clienttrust/clienttrust.h"
#include "pkg/db/record.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/json/json.h"
#include "pkg/mail/mail.h"
#include "pkg/oidc/apple.h"
#include "pkg/oidc/endpoints.h"
#include "pkg/oidc/http_fetcher.h"
#include "pkg/oidc/verifier.h"
#include "pkg/server/api/request_util.h"
#include "pkg/netaddr/netaddr.h"
#include "pkg/server/accounts.h"
#include "pkg/server/sealer.h"

namespace korvel::cmd {

namespace {

// An unset variable and an empty one both read as "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The standard reason phrase of a status, for the forwarding error: every
// registered final status that is not a success; a code without one is
// named by its number.
std::string ReasonPhrase(int status) {
  static const std::map<int, const char*> kReasons = {
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kReasons.find(status);
  // 404 gives "Not Found"; a code missing from the table, such as 499, gives "HTTP status 499".
  return it != kReasons.end() ? it->second : fmt::format("HTTP status {}", status);
}

// The server's account token sealer in the shape the Apple token manager
// takes.
class Sealer final : public oidc::TokenSealer {
 public:
  // Forwards each call to the AEAD and holds a shared reference so it lives as long as the sealer.
  explicit Sealer(std::shared_ptr<const server::AEAD> aead) : aead_(std::move(aead)) {}
  size_t NonceSize() const override { return aead_->NonceSize(); }
  Result<std::string> Seal(std::string_view nonce, std::string_view plaintext) const override {
    return aead_->Seal(nonce, plaintext);
  }
  Result<std::string> Open(std::string_view nonce, std::string_view sealed) const override {
    return aead_->Open(nonce, sealed);
  }

 private:
  std::shared_ptr<const server::AEAD> aead_;
};

}  // namespace

std::string AppleClientID() { return envDefault("KORVEL_APPLE_CLIENT_ID", kDefaultAppleClientID); }

Result<std::function<Status(const std::string&, const std::string&)>> WaitlistForwarderFromEnv() {
  using Forward = std::function<Status(const std::string&, const std::string&)>;
  const std::string url = TrimSpace(Env("KORVEL_WAITLIST_FORWARD_URL"));
  // No URL configured: an empty function, so forwarding is off rather than an error.
  if (url.empty()) return Forward();
  // The scheme exactly "https" and a host; a port, when written, a number.
  auto parts = api::ParseURL(url);
  bool valid = parts && HasPrefix(url, "https://") && !parts->host.empty();
  if (valid) {
    auto hp = netaddr::SplitHostPort(parts->host);
    if (hp) {
      auto port = ParseInt(hp->port);
      // With a port, "host:443" passes while "host:0", "host:70000" or ":443" fail.
      valid = !hp->host.empty() && port && *port > 0 && *port <= 65535;
    } else {
      const std::string& h = parts->host;
      // Without a port, the host must hold no colon unless it is a bracketed IPv6 literal such as
      // "[::1]".
      valid = h.find(':') == std::string::npos || (h.size() > 2 && h.front() == '[' && h.back() == ']');
    }
  }
  if (!valid) return Fail(Error("KORVEL_WAITLIST_FORWARD_URL must be an absolute HTTPS URL"));
  const std::string hostPort = parts->host;
  auto trust = std::make_shared<clienttrust::ClientTrust>();
  trust->PinText = TrimSpace(Env("KORVEL_WAITLIST_TLS_PIN"));
  // The same host, with its port if written, goes to the trust settings and the client, so a pin
  // from KORVEL_WAITLIST_TLS_PIN applies to that host.
  if (auto settings = trust->TLSConfig(hostPort); !settings)
    return Fail(Error("Failed to configure waitlist forwarding trust: " + settings.error().message()));
  auto client =
      httpclient::Client::Build({.timeout = std::chrono::seconds(10), .trust = trust, .trustAddress = hostPort});
  if (!client) return Fail(Error("Failed to configure waitlist forwarding trust: " + client.error().message()));
  return Forward([client = *client, url](const std::string& email, const std::string& locale) -> Status {
    json::Map body;
    body["email"] = email;
    body["locale"] = locale;
    body["consent"] = true;
    body["website"] = "";
    auto r = client->Post(url, "application/json", json::Encode(body), 4096);
    if (!r) return Fail(r.error());
    // Any non-2xx status fails with its reason phrase, for example 429 gives "Too Many Requests".
    if (r->status < 200 || r->status > 299) return Fail(Error(ReasonPhrase(r->status)));
    return {};
  });
}

namespace {

// The providers' addresses, with a log line for each one the environment
// replaced (once per process, however many services read them).
oidc::Endpoints ProviderEndpoints() {
  oidc::Endpoints e = oidc::EndpointsFromEnv();
  static std::once_flag logged;
  // Only the first call logs its replaced list; later calls return their endpoints silently. The
  // by-reference capture is fine because call_once runs the lambda before returning.
  std::call_once(logged, [&] {
    for (const auto& r : e.replaced) Logf("Identity provider address replaced from the environment: {}", r);
  });
  return e;
}

}  // namespace

std::function<Result<server::ExternalIdentity>(const std::string&, const std::string&, const std::string&)>
IdentityVerifierFromEnv() {
  auto client = httpclient::Client::Build({.timeout = std::chrono::seconds(10)});
  if (!client) {
    Logf("Identity providers unavailable: {}", client.error().message());
    return nullptr;
  }
  auto verifier = oidc::NewNativeOIDCVerifier(Env("KORVEL_GOOGLE_CLIENT_ID"), AppleClientID(), ProviderEndpoints(),
                                              oidc::NewHTTPFetcher(*client));
  // A verifier without configured providers counts as none, so callers see null either way.
  if (!verifier || !verifier->Configured()) return nullptr;
  return [verifier](const std::string& provider, const std::string& token,
                    const std::string& nonce) -> Result<server::ExternalIdentity> {
    auto id = verifier->Verify(provider, token, nonce);
    if (!id) return Fail(id.error());
    return server::ExternalIdentity{id->Provider, id->Subject, id->Email, id->EmailVerified, id->DisplayName};
  };
}

Result<std::shared_ptr<const api::AppleTokenHooks>> AppleTokensFromEnv(std::shared_ptr<db::Db> db,
                                                                       const std::string& accountTokenKey) {
  const std::string team = Env("KORVEL_APPLE_TEAM_ID"), keyID = Env("KORVEL_APPLE_KEY_ID"),
                    keyFile = Env("KORVEL_APPLE_PRIVATE_KEY_FILE");
  // All three blank, after trimming, means Apple tokens are off; if any is set, the untrimmed
  // values go to the builders and a failure there is an error.
  if (TrimSpace(team).empty() && TrimSpace(keyID).empty() && TrimSpace(keyFile).empty())
    return std::shared_ptr<const api::AppleTokenHooks>();
  auto http = httpclient::Client::Build({.timeout = std::chrono::seconds(10)});
  if (!http) return Fail(Error("Failed to configure Apple OAuth: " + http.error().message()));
  auto client = oidc::NewAppleOAuthClient(team, keyID, AppleClientID(), keyFile, ProviderEndpoints(),
                                          oidc::NewHTTPFetcher(*http));
  if (!client) return Fail(Error("Failed to configure Apple OAuth: " + client.error().message()));
  auto aead = server::NewAccountTokenSealer(accountTokenKey);
  if (!aead) return Fail(Error("Failed to configure Apple token storage: " + aead.error().message()));
  // The manager seals refresh tokens with the AEAD derived from accountTokenKey.
  auto manager = oidc::NewAppleTokenManager(*client, std::make_shared<Sealer>(*aead));
  if (!manager) return Fail(Error("Failed to configure Apple token storage: " + manager.error().message()));
  auto m = *manager;

  auto hooks = std::make_shared<api::AppleTokenHooks>();
  hooks->exchange = [m](const std::string& code) -> Result<std::pair<std::string, std::string>> {
    auto g = m->Exchange(code);
    if (!g) return Fail(g.error());
    // The pair is the refresh token first, then the subject.
    return std::pair{g->refreshToken, g->subject};
  };
  hooks->revoke = [m](const std::string& token) { return m->RevokeToken(token); };
  // Every path that cannot keep the grant revokes it, so none stays alive
  // at Apple without a record here.
  hooks->store = [m, db](const std::string& accountID, const std::string& subject,
                         const std::string& refreshToken) -> Status {
    auto fail = [&](const Error& e) -> Status {
      (void)m->RevokeToken(refreshToken);
      return Fail(e);
    };
    auto sealed = m->SealRefreshToken(refreshToken);
    if (!sealed) return fail(sealed.error());
    if (auto st = server::StoreAppleRefreshToken(*db, accountID, subject, *sealed); !st) return fail(st.error());
    return {};
  };
  // Opens and revokes each stored token in turn; the first failure returns, leaving later tokens
  // unrevoked while earlier ones are already revoked.
  hooks->revokeForAccount = [m, db](const std::string& accountID) -> Status {
    auto sealed = server::AppleRefreshTokensOf(*db, accountID);
    if (!sealed) return Fail(sealed.error());
    for (const auto& s : *sealed) {
      auto token = m->OpenRefreshToken(s);
      if (!token) return Fail(token.error());
      if (auto st = m->RevokeToken(*token); !st) return Fail(st.error());
    }
    return {};
  };
  return std::shared_ptr<const api::AppleTokenHooks>(hooks);
}

std::function<Status(const std::string&, const std::string&)> MailFromEnv() {
  std::shared_ptr<const mail::OTPSender> sender = mail::NewSMTPOTPSenderFromEnv();
  if (!sender) return nullptr;
  // The sender is shared into the returned function, so it lives as long as that function.
  return [sender](const std::string& to, const std::string& code) { return sender->SendOTP(to, code); };
}

}  // namespace korvel::cmd
