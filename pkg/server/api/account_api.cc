/*
 * Serves the end-user account routes and the waitlist. MountAccountRoutes builds one Env, holding
 * the server, the hooks and a shared set of rate limiters, and every handler lambda captures a
 * copy of it. The open sign-in routes first pass a per-address limiter. Requests under
 * /api/v1/account/ lose that prefix, pass RequireAccount, which sets c.principal from the bearer
 * session, and then dispatch through a sub-table. Both sign-in methods end in SignedIn, which
 * creates a session and returns it. Device routes resolve the account's mesh first and act through
 * the mesh admin within that mesh.
 */
#include "pkg/server/api/account_api.h"

#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/json/json.h"
#include "pkg/server/api/rest.h"
#include "pkg/server/api/views.h"
#include "pkg/server/control.h"

namespace korvel::api {

namespace {

using server::RateLimiter;

// Every limiter refusal takes this path: status 429 with a Retry-After of 60 seconds.
void TooMany(Ctx& c, const char* message) {
  c.resp.headers.push_back({"Retry-After", "60"});
  RESTServer::respondError(c, 429, message);
}

// The limiters of the open routes; shared by every request of a server.
struct Limits {
  // The injected clock comes from the server, so tests can control time. With the first arguments
  // as set here, the tests see 12 open requests per client address, and 3 code requests per e-mail
  // address, pass before the next is refused.
  explicit Limits(RateLimiter::Clock clock)
      : open(12, 0.5, clock), perEmail(3, 0.1, clock), waitlistAddress(8, 0.5, clock), waitlistEmail(3, 0.1, clock) {}
  // open and waitlistAddress are keyed by client IP. perEmail is keyed by the normalised sign-in
  // address, and waitlistEmail by the normalised waitlist address.
  RateLimiter open, perEmail, waitlistAddress, waitlistEmail;
};

// Env is copied into each handler. The shared_ptrs let every copy see the same hooks and the same
// limiter counts. rest is a reference, so the RESTServer must outlive the mounted handlers.
struct Env {
  RESTServer& rest;
  std::shared_ptr<const AccountHooks> hooks;
  std::shared_ptr<Limits> limits;

  db::Db& db() const { return rest.db(); }
  // Review mode needs both a non-empty address and a six-digit code. If either is missing, the
  // review address is treated like any other and receives mail.
  bool reviewEffective() const { return !hooks->reviewEmail.empty() && server::IsSixDigits(hooks->reviewOTP); }
};

// Both helpers dereference c.principal, so they are valid only in handlers wrapped by
// RequireAccount.
const std::string& AccountID(const Ctx& c) { return c.principal->actor; }
const std::string& SessionID(const Ctx& c) { return c.principal->sessionID; }

// Account events are recorded as successes with an empty call context; only the mesh, action,
// account and detail differ.
void Audit(const Env& env, const std::string& mesh, const std::string& action, const std::string& accountID,
           const std::string& detail) {
  server::AuditEvent ev;
  ev.MeshID = mesh;
  ev.Action = action;
  ev.Actor = accountID;
  ev.Detail = detail;
  ev.Success = true;
  env.rest.auditLog().Record(server::CallContext{}, ev);
}

// The sign-in answer of both sign-in methods (keys in alphabetical order).
void SignedIn(const Env& env, Ctx& c, const server::Account& a) {
  // session->first is the bearer token to return, and session->second is the stored session that
  // carries ExpiresAt.
  auto session = server::CreateAccountSession(env.db(), a.ID);
  if (!session) return RESTServer::respondError(c, 500, "Failed to create session");
  // A failure to load preferences does not block sign-in: the answer then carries
  // default-constructed preferences.
  auto prefs = server::LoadPreferences(env.db(), a.ID);
  server::AccountPreferences empty;
  // Keys inserted in alphabetical order: an ordered object, because a sorted
  // map would also sort the keys of the records nested in it.
  json::Record out;
  out["account"] = server::AccountJSON(a);
  out["expires_at"] = json::TimeText(session->second.ExpiresAt);
  out["preferences"] = server::PreferencesJSON(prefs ? *prefs : empty);
  out["token"] = session->first;
  RESTServer::respondJSON(c, 200, out);
}

// Checks run cheapest first: configuration, body, provider, nonce, Apple code, Apple hooks, and
// only then the provider's token verification and Apple's code exchange. A refused request
// therefore reaches no external service.
void CreateSession(const Env& env, Ctx& c) {
  const auto& h = *env.hooks;
  if (!h.verify) return RESTServer::respondError(c, 503, "Account sign-in is not configured");
  auto body = RESTServer::readJSON(c);
  std::string provider, idToken, nonce, code, displayName;
  if (!body) return RESTServer::respondError(c, 400, "Invalid request body");
  json::Reader r(*body, "accountSessionRequest");
  if (!r.Get("provider", provider) || !r.Get("id_token", idToken) || !r.Get("nonce", nonce) ||
      !r.Get("authorization_code", code) || !r.Get("display_name", displayName))
    return RESTServer::respondError(c, 400, "Invalid request body");
  // Lowercasing and trimming lets " Google " through as google; every other provider is refused.
  provider = ToLower(TrimSpace(provider));
  if (provider != "apple" && provider != "google")
    return RESTServer::respondError(c, 400, "Apple or Google provider required");
  if (TrimSpace(nonce).empty()) return RESTServer::respondError(c, 400, "Sign-in nonce required");
  const bool apple = provider == "apple";
  if (apple && TrimSpace(code).empty()) return RESTServer::respondError(c, 400, "Apple authorization code required");
  if (apple && !h.apple) return RESTServer::respondError(c, 503, "Apple sign-in is not fully configured");
  // The nonce is trimmed only for the emptiness test above; verify receives it as sent.
  auto identity = h.verify(provider, idToken, nonce);
  if (!identity) return RESTServer::respondError(c, 401, "Valid Apple or Google identity required");
  // A display name from the provider wins; the client's display_name only fills an empty one.
  if (identity->DisplayName.empty()) identity->DisplayName = TrimSpace(displayName);

  std::string refreshToken;
  if (apple) {
    // exchange yields (refresh token, subject). A code issued to a different subject than the
    // verified token is refused, and its grant is revoked so it is not left outstanding; a failed
    // revocation is only logged.
    auto grant = h.apple->exchange(TrimSpace(code));
    if (!grant) return RESTServer::respondError(c, 502, "Failed to complete Apple sign-in");
    refreshToken = grant->first;
    if (grant->second != identity->Subject) {
      if (auto st = h.apple->revoke(refreshToken); !st)
        Logf("apple sign-in: failed to revoke a mismatched grant: {}", st.error().message());
      return RESTServer::respondError(c, 401, "Apple authorization code does not match the signed-in identity");
    }
  }
  // When the account cannot be created, the Apple grant just obtained has no owner, so it is
  // revoked. refreshToken is empty on the Google path, which skips this.
  auto account = server::NewAccountFromIdentity(env.db(), *identity);
  if (!account) {
    if (!refreshToken.empty()) {
      if (auto st = h.apple->revoke(refreshToken); !st)
        Logf("apple sign-in: failed to revoke an unused grant: {}", st.error().message());
    }
    return RESTServer::respondError(c, 500, "Failed to create account");
  }
  if (apple) {
    // The grant is stored against the new account and subject before a session exists. A failure
    // here refuses sign-in without creating a session.
    if (auto st = h.apple->store(account->ID, identity->Subject, refreshToken); !st)
      return RESTServer::respondError(c, 500, "Failed to complete Apple sign-in");
  }
  SignedIn(env, c, *account);
}

void RequestOTP(const Env& env, Ctx& c) {
  const auto& h = *env.hooks;
  // This check comes before the review branch, so without a mail hook even the review address
  // cannot request a code.
  if (!h.sendOTP) return RESTServer::respondError(c, 503, "Email sign-in is not configured");
  auto body = RESTServer::readJSON(c);
  std::string email;
  if (!body || !json::Reader(*body, "otpRequest").Get("email", email))
    return RESTServer::respondError(c, 400, "Invalid request body");
  auto normalized = server::NormalizeEmail(email);
  if (!normalized) return RESTServer::respondError(c, 400, "Valid email required");
  // The limiter key is the normalised address, so case and whitespace variants of one address
  // share a single allowance of three.
  if (!env.limits->perEmail.Allow(*normalized)) return TooMany(c, "Too many codes requested for this address");
  json::Map ok;
  ok["status"] = "otp_sent";
  // The review address gets its fixed code stored and no mail, and receives the same answer as any
  // other address.
  if (env.reviewEffective() && *normalized == h.reviewEmail) {
    if (auto st = server::CreateOTPWithCode(env.db(), *normalized, h.reviewOTP); !st)
      return RESTServer::respondError(c, 500, "Failed to create OTP");
    return RESTServer::respondJSON(c, 200, ok);
  }
  // CreateOTP returns the code to deliver. A later request replaces an earlier code for the same
  // address.
  auto code = server::CreateOTP(env.db(), *normalized);
  if (!code) return RESTServer::respondError(c, 500, "Failed to create OTP");
  // A delivery failure answers 502 after the code was already stored; the cause goes only to the
  // log.
  if (auto st = h.sendOTP(*normalized, *code); !st) {
    Logf("email otp: delivery failed: {}", st.error().message());
    return RESTServer::respondError(c, 502, "Failed to send the code");
  }
  RESTServer::respondJSON(c, 200, ok);
}

// No hook check here: codes created through either branch of RequestOTP can be verified. The code
// is trimmed before the six-digit check. VerifyOTP yields a Result<bool>: an error becomes 500,
// and false (wrong, expired or spent) becomes 401.
void VerifyOTP(const Env& env, Ctx& c) {
  auto body = RESTServer::readJSON(c);
  std::string email, code;
  if (!body) return RESTServer::respondError(c, 400, "Invalid request body");
  json::Reader r(*body, "otpVerifyRequest");
  if (!r.Get("email", email) || !r.Get("code", code)) return RESTServer::respondError(c, 400, "Invalid request body");
  auto normalized = server::NormalizeEmail(email);
  if (!normalized) return RESTServer::respondError(c, 400, "Valid email required");
  code = TrimSpace(code);
  if (!server::IsSixDigits(code)) return RESTServer::respondError(c, 400, "Six-digit code required");
  auto valid = server::VerifyOTP(env.db(), *normalized, code);
  if (!valid) return RESTServer::respondError(c, 500, "Failed to verify the code");
  if (!*valid) return RESTServer::respondError(c, 401, "Invalid or expired OTP");
  // Control of the mailbox is proven by the code, so the identity is marked verified and can join
  // an account that holds a verified identity with the same address.
  auto account = server::NewAccountFromIdentity(
      env.db(), {.Provider = "email", .Subject = *normalized, .Email = *normalized, .EmailVerified = true});
  if (!account) return RESTServer::respondError(c, 500, "Failed to create account");
  SignedIn(env, c, *account);
}

// Authenticated routes, after requireAccount.

void GetAccount(const Env& env, Ctx& c) {
  // The account ID comes from the session. Any failure to find the row answers 404.
  auto a = db::First<server::Account>(env.db(), "\"id\" = ?", {AccountID(c)});
  if (!a) return RESTServer::respondError(c, 404, "Account not found");
  RESTServer::respondJSON(c, 200, server::AccountJSON(*a));
}

// Only the session that made this request is deleted; other sessions of the account stay valid.
void Logout(const Env& env, Ctx& c) {
  if (auto st = server::DeleteAccountSession(env.db(), SessionID(c)); !st)
    return RESTServer::respondError(c, 500, "Failed to end session");
  json::Map out;
  out["status"] = "signed_out";
  RESTServer::respondJSON(c, 200, out);
}

void GetPreferences(const Env& env, Ctx& c) {
  auto p = server::LoadPreferences(env.db(), AccountID(c));
  if (!p) return RESTServer::respondError(c, 500, "Failed to load preferences");
  RESTServer::respondJSON(c, 200, server::PreferencesJSON(*p));
}

void PutPreferences(const Env& env, Ctx& c) {
  auto body = RESTServer::readJSON(c);
  // AccountID is taken from the session, never from the body, so one account cannot write
  // another's preferences.
  server::AccountPreferences want;
  want.AccountID = AccountID(c);
  if (!body) return RESTServer::respondError(c, 400, "Invalid request body");
  json::Reader r(*body, "preferencesRequest");
  if (!r.Get("locale", want.Locale) || !r.Get("device_name", want.DeviceName) ||
      !r.Get("default_ssh_user", want.DefaultSSHUser) || !r.Get("auto_connect", want.AutoConnect))
    return RESTServer::respondError(c, 400, "Invalid request body");
  want.Locale = ToLower(TrimSpace(want.Locale));
  want.DeviceName = TrimSpace(want.DeviceName);
  want.DefaultSSHUser = TrimSpace(want.DefaultSSHUser);
  // An empty locale is accepted; otherwise only es, ca or en, compared after lowercasing and
  // trimming, so " CA " is stored as ca.
  if (!want.Locale.empty() && want.Locale != "es" && want.Locale != "ca" && want.Locale != "en")
    return RESTServer::respondError(c, 400, "Unsupported locale");
  // The limits are byte counts of the trimmed strings: 80 for the device name and 64 for the SSH
  // user.
  if (want.DeviceName.size() > 80 || want.DefaultSSHUser.size() > 64)
    return RESTServer::respondError(c, 400, "Preference value too long");
  auto saved = server::SavePreferences(env.db(), want);
  if (!saved) return RESTServer::respondError(c, 500, "Failed to save preferences");
  RESTServer::respondJSON(c, 200, server::PreferencesJSON(*saved));
}

void CreateEnrollmentKey(const Env& env, Ctx& c) {
  auto mesh = server::AccountMesh(env.db(), AccountID(c));
  if (!mesh) return RESTServer::respondError(c, 500, "Failed to resolve account network");
  // The same now goes to CreateEnrollmentKey and into the audit detail, so the logged expiry
  // equals the stored one.
  const Time now = Time::Now();
  auto key = server::CreateEnrollmentKey(env.db(), *mesh, AccountID(c), now);
  if (!key) {
    // ErrTooManyEnrollments is the only cause with its own status: 429 once five keys are pending,
    // as the tests show. The two other failures both answer 500, with different messages.
    if (key.error().Is(server::ErrTooManyEnrollments))
      return RESTServer::respondError(c, 429, "Too many pending device enrollments");
    if (key.error().Is(server::ErrEnrollmentStore))
      return RESTServer::respondError(c, 500, "Failed to store enrollment key");
    return RESTServer::respondError(c, 500, "Failed to prepare enrollment key");
  }
  Audit(env, *mesh, "preauthkey.created", AccountID(c),
        "account enrollment; expires=" + FormatRFC3339(now.Add(server::kEnrollmentKeyLifetime)));
  json::Map out;
  out["key"] = *key;
  RESTServer::respondJSON(c, 200, out);
}

void ListNodes(const Env& env, Ctx& c) {
  auto mesh = server::AccountMesh(env.db(), AccountID(c));
  if (!mesh) return RESTServer::respondError(c, 500, "Failed to resolve account network");
  // Only nodes of the caller's mesh are read; NodeJSON gives each node its stored field names.
  auto nodes = db::Find<server::NodeModel>(env.db(), "\"mesh_id\" = ?", {*mesh});
  if (!nodes) return RESTServer::respondError(c, 500, "Failed to list devices");
  json::Record list = json::Record::array();
  for (const auto& n : *nodes) list.push_back(NodeJSON(n));
  json::Record out;
  out["data"] = list;
  RESTServer::respondJSON(c, 200, out);
}

void DeleteNode(const Env& env, Ctx& c) {
  const std::string id = c.params["id"];
  if (id.empty()) return RESTServer::respondError(c, 400, "Device ID required");
  auto mesh = server::AccountMesh(env.db(), AccountID(c));
  if (!mesh) return RESTServer::respondError(c, 500, "Failed to resolve account network");
  // The caller is passed as (account ID, ""), and the mesh limits the lookup. A node of another
  // mesh therefore comes back as ErrNodeNotFound, and the answer is 404, exactly as for an absent
  // node.
  if (auto st = env.rest.meshAdmin().DeleteNode({AccountID(c), ""}, *mesh, id, "removed by account API: " + id); !st) {
    if (st.error().Is(server::ErrNodeNotFound)) return RESTServer::respondError(c, 404, "Device not found");
    return RESTServer::respondError(c, 500, "Failed to remove device");
  }
  json::Map out;
  out["status"] = "deleted";
  RESTServer::respondJSON(c, 200, out);
}

void RenameNode(const Env& env, Ctx& c) {
  // The name must start and end with a letter or digit, with hyphens allowed only inside. Together
  // with the size check below, that means 1 to 63 characters: "-ab" and "a_b" are refused.
  static const std::regex kName("^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?$");
  const std::string id = c.params["id"];
  if (id.empty()) return RESTServer::respondError(c, 400, "Device ID required");
  auto body = RESTServer::readJSON(c);
  std::string hostname;
  if (!body || !json::Reader(*body, "renameRequest").Get("hostname", hostname))
    return RESTServer::respondError(c, 400, "Invalid request body");
  hostname = TrimSpace(hostname);
  if (hostname.empty()) return RESTServer::respondError(c, 400, "A name is required");
  if (hostname.size() >= 64 || !std::regex_match(hostname, kName))
    return RESTServer::respondError(c, 400, "Use up to 63 letters, digits or hyphens");
  auto mesh = server::AccountMesh(env.db(), AccountID(c));
  if (!mesh) return RESTServer::respondError(c, 500, "Failed to resolve account network");
  // RenameNode returns the name actually stored, which can differ from the one requested; the
  // tests see "laptop" become "laptop-2" when a sibling holds it. That stored name is what the
  // response returns.
  auto name = env.rest.meshAdmin().RenameNode({AccountID(c), ""}, *mesh, id, hostname);
  if (!name) {
    if (name.error().Is(server::ErrNodeNotFound)) return RESTServer::respondError(c, 404, "Device not found");
    return RESTServer::respondError(c, 500, "Failed to rename device");
  }
  json::Map out;
  out["status"] = "renamed";
  out["hostname"] = *name;
  RESTServer::respondJSON(c, 200, out);
}

void DeleteAccount(const Env& env, Ctx& c) {
  const std::string& id = AccountID(c);
  // A failed Apple revocation does not stop deletion: it is logged, and the account is deleted
  // anyway.
  if (env.hooks->apple) {
    if (auto st = env.hooks->apple->revokeForAccount(id); !st)
      Logf("account {}: failed to revoke the Apple grant, deleting anyway: {}", id, st.error().message());
  }
  if (auto st = server::DeleteAccount(env.db(), id); !st)
    return RESTServer::respondError(c, 500, "Failed to delete account");
  json::Map out;
  out["status"] = "deleted";
  RESTServer::respondJSON(c, 200, out);
}

// The bearer token of an account session; the refusal names the realm.
Handler RequireAccount(const Env& env, Handler next) {
  return [env, next](Ctx& c) {
    auto token = RESTServer::bearerToken(c);
    // A missing token is turned into ErrNotFound, so a missing token and an unknown one share the
    // same 401 path, which names the realm in WWW-Authenticate.
    auto found = token ? server::AccountForSession(env.db(), *token)
                       : Result<std::pair<server::Account, server::AccountSession>>(Fail(db::ErrNotFound));
    if (!found) {
      c.resp.headers.push_back({"WWW-Authenticate", "Bearer realm=\"korvel-account\""});
      return RESTServer::respondError(c, 401, "Account session required");
    }
    // sessionID lets Logout delete exactly this session; session marks the principal as an account
    // session.
    Ctx::Principal who;
    who.actor = found->first.ID;
    who.sessionID = found->second.ID;
    who.session = true;
    c.principal = who;
    next(c);
  };
}

void JoinWaitlist(const Env& env, Ctx& c) {
  // The address limiter is charged before the body is read, so malformed requests also use up the
  // allowance.
  if (!env.limits->waitlistAddress.Allow(RESTServer::clientIP(c))) return TooMany(c, "Too many attempts");
  auto body = RESTServer::readJSON(c);
  std::string email, locale, website;
  bool consent = false;
  if (!body) return RESTServer::respondError(c, 400, "Invalid request body");
  json::Reader r(*body, "waitlistRequest");
  if (!r.Get("email", email) || !r.Get("locale", locale) || !r.Get("consent", consent) || !r.Get("website", website))
    return RESTServer::respondError(c, 400, "Invalid request body");
  json::Map accepted;
  accepted["status"] = "accepted";
  // A filled honeypot is a robot; it must not learn that it was dropped.
  if (!TrimSpace(website).empty()) return RESTServer::respondJSON(c, 200, accepted);
  if (!consent) return RESTServer::respondError(c, 400, "Consent is required");
  auto norm = server::NormalizeWaitlistEntry(email, locale);
  if (!norm) return RESTServer::respondError(c, 400, "Valid email and language are required");
  // The e-mail limiter runs only after validation, keyed by the normalised address. Refused bodies
  // never use it up; valid submissions of one address get three.
  if (!env.limits->waitlistEmail.Allow(norm->first)) return TooMany(c, "Too many attempts");
  // With a forwarding hook, the entry is only forwarded, never also stored here; a forwarding
  // failure answers 502 and saves nothing.
  if (env.hooks->forwardWaitlist) {
    if (auto st = env.hooks->forwardWaitlist(norm->first, norm->second); !st) {
      Logf("waitlist: forwarding failed: {}", st.error().message());
      return RESTServer::respondError(c, 502, "Could not save the request");
    }
  } else if (auto st = server::JoinWaitlist(env.db(), norm->first, norm->second, Time::Now()); !st) {
    Logf("waitlist: saving failed: {}", st.error().message());
    return RESTServer::respondError(c, 500, "Could not save the request");
  }
  RESTServer::respondJSON(c, 200, accepted);
}

}  // namespace

// An address that fails normalisation becomes empty, and the OTP is only trimmed here;
// reviewEffective later checks both.
std::pair<std::string, std::string> ReviewSettingsFromEnv() {
  const char* e = std::getenv("KORVEL_REVIEW_EMAIL");
  const char* o = std::getenv("KORVEL_REVIEW_OTP");
  std::string email;
  if (e && *e) {
    if (auto n = server::NormalizeEmail(e)) email = *n;
  }
  return {email, o ? TrimSpace(o) : std::string()};
}

void MountAccountRoutes(RESTServer& rest, Mux& publicTable, Mux& root, std::shared_ptr<const AccountHooks> hooks) {
  // Limits is created once per mount, so every handler shares the same counters; its clock is the
  // server's limiter clock.
  Env env{rest, std::move(hooks), std::make_shared<Limits>(rest.limiterClock())};

  // The open routes share one limiter keyed by the client address, taken
  // before the body is read.
  auto open = [env](void (*fn)(const Env&, Ctx&)) -> Handler {
    return [env, fn](Ctx& c) {
      if (!env.limits->open.Allow(RESTServer::clientIP(c))) return TooMany(c, "Too many attempts");
      fn(env, c);
    };
  };
  publicTable.Handle("POST", "/api/v1/account/session", open(CreateSession));
  publicTable.Handle("POST", "/api/v1/account/otp/request", open(RequestOTP));
  publicTable.Handle("POST", "/api/v1/account/otp/verify", open(VerifyOTP));

  auto sub = std::make_shared<Mux>();
  // Authenticated routes carry no limiter of their own; RequireAccount guards them instead.
  auto bind = [env](void (*fn)(const Env&, Ctx&)) -> Handler { return [env, fn](Ctx& c) { fn(env, c); }; };
  sub->Handle("GET", "/me", bind(GetAccount));
  sub->Handle("POST", "/logout", bind(Logout));
  sub->Handle("GET", "/preferences", bind(GetPreferences));
  sub->Handle("PUT", "/preferences", bind(PutPreferences));
  sub->Handle("POST", "/enrollment-key", bind(CreateEnrollmentKey));
  sub->Handle("GET", "/nodes", bind(ListNodes));
  sub->Handle("DELETE", "/nodes/{id}", bind(DeleteNode));
  sub->Handle("PATCH", "/nodes/{id}", bind(RenameNode));
  // Every sub-route and the root DELETE run only after RequireAccount has set the principal.
  Handler chain = RequireAccount(env, [env, sub](Ctx& c) {
    // Only the table's root itself deletes the account: a DELETE of any
    // other unmatched path is a 404, never a deletion.
    if (c.path == "/") {
      if (c.raw->method == "DELETE") return DeleteAccount(env, c);
      return MethodNotAllowed(c, {"DELETE"});
    }
    if (!sub->Serve(c)) NotFound(c);
  });
  publicTable.Handle("", "/api/v1/account/", [chain](Ctx& c) {
    // Removing "/api/v1/account" keeps the leading slash: /api/v1/account/nodes/n1 reaches the
    // sub-table as /nodes/n1, and the bare prefix becomes "/".
    c.path = c.path.substr(std::string("/api/v1/account").size());
    chain(c);
  });

  // One handler, with one Env, serves both tables, so waitlist limits are shared across both
  // listeners.
  Handler waitlist = [env](Ctx& c) { JoinWaitlist(env, c); };
  publicTable.Handle("POST", "/api/v1/waitlist", waitlist);
  root.Handle("POST", "/api/v1/waitlist", waitlist);
}

}  // namespace korvel::api
