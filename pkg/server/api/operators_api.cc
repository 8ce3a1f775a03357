/*
 * Builds the hooks that connect operator accounts to the REST server. sessionOperator turns a
 * session token into an OperatorSession. mount registers sign-in on the root table, self-service
 * routes on the self table and owner-only account management on the administration table. Sign-in
 * passes an address limiter, input checks, an account limiter and a cap on concurrent password
 * checks before Authenticate runs; one Limiters instance per MakeOperatorHooks call is shared by
 * all requests through the mount closure. Handlers map service error kinds to HTTP statuses and
 * audit sign-ins, sign-outs and account changes under mesh "default".
 */
#include "pkg/server/api/operators_api.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/server/operators.h"
#include "pkg/json/json.h"

namespace korvel::api {

namespace {

// Describes the caller for /me and for the sign-in response: username and expires_at appear only
// for session callers, and via distinguishes a session from an admin key.
json::Record MeView(const Ctx::Principal& p) {
  json::Record r;
  r["actor"] = p.actor;
  if (p.session) r["username"] = p.username;
  r["role"] = p.role;
  r["via"] = p.session ? "session" : "admin_key";
  if (p.session) r["expires_at"] = json::TimeText(p.expiresAt);
  r["password_change_required"] = p.passwordChangeRequired;
  return r;
}

// Credentials returned after creating or resetting an operator: the password always, and the TOTP
// secret and otpauth URI only when the service returned them non-empty.
json::Record CredentialsView(const server::OperatorCredentials& c) {
  json::Record r;
  r["operator"] = c.Operator.ToJSON();
  r["password"] = c.Password;
  if (!c.TOTPSecret.empty()) r["totp_secret"] = c.TOTPSecret;
  if (!c.OTPAuthURI.empty()) r["otpauth_uri"] = c.OTPAuthURI;
  return r;
}

// Accepts exactly six ASCII digits, so "012345" passes while "12345" and "12a456" do not.
bool SixDigits(const std::string& s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Wildcard value stored by Mux::Match, or empty when absent.
std::string Param(const Ctx& c, const std::string& name) {
  auto it = c.params.find(name);
  return it == c.params.end() ? "" : it->second;
}

// Both limiters read time from the clock passed to MakeOperatorHooks; inFlight is the counter that
// SignInSlot raises and lowers.
struct Limiters {
  explicit Limiters(const server::RateLimiter::Clock& clock) : perAddress(12, 0.5, clock), perAccount(6, 0.1, clock) {}
  server::RateLimiter perAddress;
  server::RateLimiter perAccount;
  std::atomic<int> inFlight{0};
};

// Sign-ins hashing or waiting to hash at once: two per core keeps every
// core busy while leaving the blocking pool to other requests.
int MaxSignInsInFlight() {
  // Computed once on first call; the core count is clamped to 1..64, so a machine reporting 0
  // cores gets 4 and one with 8 gets 18.
  static const int n = 2 * static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 64u)) + 2;
  return n;
}

struct SignInSlot {
  // fetch_add returns the count before this request, so with a cap of 18 the nineteenth concurrent
  // sign-in sees 18 and is refused. The destructor decrements whether or not the slot was
  // admitted, which balances the unconditional increment.
  explicit SignInSlot(std::atomic<int>& n) : count(n) { admitted = count.fetch_add(1) < MaxSignInsInFlight(); }
  ~SignInSlot() { count.fetch_sub(1); }
  std::atomic<int>& count;
  bool admitted = false;
};

}  // namespace

OperatorHooks MakeOperatorHooks(std::shared_ptr<server::OperatorService> ops, server::RateLimiter::Clock limiterClock) {
  OperatorHooks h;
  h.badCredentials = &server::ErrOperatorBadCredentials;
  // Maps the service's operator and session pair into the REST layer's OperatorSession, passing
  // lookup errors through unchanged.
  h.sessionOperator = [ops](const std::string& token) -> Result<OperatorSession> {
    auto s = ops->SessionOperator(token);
    if (!s) return Fail(s.error());
    return OperatorSession{s->first.ID,  s->first.Username,   s->first.Role,
                           s->second.ID, s->second.ExpiresAt, s->first.PasswordChangeRequired};
  };
  // Created outside mount, so the limit state persists across requests for as long as the mounted
  // handlers hold it.
  auto limits = std::make_shared<Limiters>(limiterClock);
  h.mount = [ops, limits](RESTServer& rest, Mux& root, Mux& admin, Mux& self) {
    // The handlers keep this raw pointer, so rest must outlive the routes mounted here.
    RESTServer* rs = &rest;
    // Sign-in: limited per address, then per account; no authentication.
    root.Handle("POST", "/api/v1/operator/login", [ops, limits, rs](Ctx& c) {
      // Checked before the body is read, so a throttled address costs no parsing.
      if (!limits->perAddress.Allow(RESTServer::clientIP(c))) {
        c.resp.headers.push_back({"Retry-After", "60"});
        return RESTServer::respondError(c, 429, "Too many attempts");
      }
      auto body = RESTServer::readJSON(c);
      std::string username, password, code;
      if (!body) return RESTServer::respondError(c, 400, "Invalid request body");
      json::Reader r(*body, "loginRequest");
      if (!r.Get("username", username) || !r.Get("password", password) || !r.Get("totp", code))
        return RESTServer::respondError(c, 400, "Invalid request body");
      // Usernames are lowercased and trimmed and the code is trimmed, but the password is used
      // exactly as sent.
      username = ToLower(TrimSpace(username));
      code = TrimSpace(code);
      if (username.empty() || password.empty() || !SixDigits(code))
        return RESTServer::respondError(c, 400, "Username, password and a six-digit code required");
      // Only a name that could exist keys the per-account limiter and goes
      // into the audit record whole; anything else (a megabyte of text, say)
      // is refused like a wrong password without being kept.
      bool plausible = server::NormalizeOperatorUsername(username).has_value();
      Ctx::Principal who;
      // Sets a provisional principal so the audit records below name the attempted account; an
      // implausible name is first passed through CapText with 64.
      who.actor = "operator:" + (plausible ? username : CapText(username, 64));
      c.principal = who;
      if (!plausible) {
        (void)ops->Authenticate(username, password, code);  // same work as a wrong password
        rs->audit(c, "default", "operator.login_failed", "invalid credentials", false);
        return RESTServer::respondError(c, 401, "Invalid credentials");
      }
      // Reached only by requests that passed the address limiter and the input checks above.
      if (!limits->perAccount.Allow(username)) {
        rs->audit(c, "default", "operator.login_failed", "rate limited", false);
        c.resp.headers.push_back({"Retry-After", "60"});
        return RESTServer::respondError(c, 429, "Too many attempts for this account");
      }
      // Each sign-in holds a blocking-pool thread while it waits for one of
      // the few hash slots; past a handful waiting, more would only crowd
      // out every other request, so they are told to come back.
      SignInSlot slot(limits->inFlight);
      // A refusal here is a 503 with Retry-After 1, unlike the 429 answers from the limiters.
      if (!slot.admitted) {
        c.resp.headers.push_back({"Retry-After", "1"});
        return RESTServer::respondError(c, 503, "Too many sign-ins at once; try again in a moment");
      }
      auto op = ops->Authenticate(username, password, code);
      if (!op) {
        // A wrong name, password or code gets the same 401. Any other error is logged with the
        // username and answered 500 without its details.
        if (op.error().Is(server::ErrOperatorBadCredentials)) {
          rs->audit(c, "default", "operator.login_failed", "invalid credentials", false);
          return RESTServer::respondError(c, 401, "Invalid credentials");
        }
        Logf("operator sign-in for {} failed: {}", Quote(username), op.error().message());
        rs->audit(c, "default", "operator.login_failed", "sign-in unavailable", false);
        return RESTServer::respondError(c, 500, "Sign-in is unavailable; check the server log");
      }
      // A session is created only after Authenticate succeeds; the cookie gets the result's first
      // element and the session's expiry.
      auto session = ops->CreateSession(op->ID);
      if (!session) return RESTServer::respondError(c, 500, "Failed to create session");
      RESTServer::setOperatorCookie(c, session->first, session->second.ExpiresAt);
      // no-store keeps this response, which sets the session cookie, out of caches.
      c.resp.headers.push_back({"Cache-Control", "no-store"});
      rs->audit(c, "default", "operator.login", "signed in");
      // The reply is built from the authenticated operator rather than the provisional principal,
      // so it carries the stored username and role.
      Ctx::Principal p;
      p.actor = "operator:" + op->Username;
      p.username = op->Username;
      p.role = op->Role;
      p.session = true;
      p.expiresAt = session->second.ExpiresAt;
      p.passwordChangeRequired = op->PasswordChangeRequired;
      RESTServer::respondJSON(c, 200, MeView(p));
    });

    // Self-service (viewers may write here).
    self.Handle("GET", "/me", [](Ctx& c) {
      // Also answers admin-key callers, whom MeView shows with via admin_key.
      if (!c.principal) return RESTServer::respondError(c, 401, "Operator session required");
      RESTServer::respondJSON(c, 200, MeView(*c.principal));
    });
    self.Handle("POST", "/logout", [ops, rs](Ctx& c) {
      // Only session callers can sign out; admin-key callers get a 400.
      if (!c.principal || !c.principal->session) return RESTServer::respondError(c, 400, "No operator session to end");
      if (auto st = ops->DeleteSession(c.principal->sessionID); !st)
        return RESTServer::respondError(c, 500, "Failed to end session");
      RESTServer::clearOperatorCookie(c);
      rs->audit(c, "default", "operator.logout", "signed out");
      json::Map m;
      m["status"] = "signed_out";
      RESTServer::respondJSON(c, 200, m);
    });
    self.Handle("POST", "/password", [ops, rs](Ctx& c) {
      if (!c.principal || !c.principal->session)
        return RESTServer::respondError(c, 400, "An operator session is required to change a password");
      auto body = RESTServer::readJSON(c);
      std::string current, next;
      if (!body) return RESTServer::respondError(c, 400, "Invalid request body");
      json::Reader r(*body, "passwordRequest");
      if (!r.Get("current_password", current) || !r.Get("new_password", next))
        return RESTServer::respondError(c, 400, "Invalid request body");
      // The current session ID is passed along with the operator ID, and the audit detail records
      // that the other sessions ended.
      if (auto st = ops->ChangePassword(c.principal->operatorID, current, next, c.principal->sessionID); !st) {
        if (st.error().Is(server::ErrOperatorBadCredentials))
          return RESTServer::respondError(c, 400, "Current password does not match");
        if (st.error().Is(server::ErrOperatorShortPassword))
          return RESTServer::respondError(c, 400, st.error().message());
        return RESTServer::respondError(c, 500, "Failed to change password");
      }
      rs->audit(c, "default", "operator.password_changed", "password changed; other sessions ended");
      json::Map m;
      m["status"] = "changed";
      RESTServer::respondJSON(c, 200, m);
    });

    // Management (owner only, inside the administration table).
    admin.Handle("GET", "/operators", RESTServer::ownerOnly([ops](Ctx& c) {
                   auto list = ops->ListOperators();
                   if (!list) return RESTServer::respondError(c, 500, "Failed to list operators");
                   json::Record out = json::Record::array();
                   for (auto& o : *list) out.push_back(o.ToJSON());
                   RESTServer::respondJSON(c, 200, out);
                 }));
    admin.Handle("POST", "/operators", RESTServer::ownerOnly([ops, rs](Ctx& c) {
                   auto body = RESTServer::readJSON(c);
                   // A JSON null body is refused, as is an unreadable one.
                   if (!body || body->is_null()) return RESTServer::respondError(c, 400, "Invalid request body");
                   std::string username, role;
                   json::Reader r(*body, "createOperatorRequest");
                   if (!r.Get("username", username) || !r.Get("role", role))
                     return RESTServer::respondError(c, 400, "Invalid request body");
                   // The role is lowercased and trimmed here, while the username goes to
                   // CreateOperator unchanged.
                   role = ToLower(TrimSpace(role));
                   auto created = ops->CreateOperator(username, role);
                   if (!created) {
                     if (created.error().Is(server::ErrOperatorUsernameTaken))
                       return RESTServer::respondError(c, 409, "Username already exists");
                     if (created.error().Is(server::ErrOperatorInvalid))
                       return RESTServer::respondError(c, 400, created.error().message());
                     return RESTServer::respondError(c, 500, "Failed to create operator");
                   }
                   rs->audit(c, "default", "operator.created",
                             "operator " + created->Operator.username + " created with role " + created->Operator.role);
                   RESTServer::respondJSON(c, 200, CredentialsView(*created));
                 }));
    admin.Handle("DELETE", "/operators/{id}", RESTServer::ownerOnly([ops, rs](Ctx& c) {
                   std::string id = Param(c, "id");
                   if (id.empty()) return RESTServer::respondError(c, 400, "Operator ID required");
                   // An owner signed in by session cannot remove their own account; admin-key
                   // callers have no session, so this check does not apply to them.
                   if (c.principal && c.principal->session && c.principal->operatorID == id)
                     return RESTServer::respondError(c, 400, "Sign in as another owner to remove this account");
                   if (auto st = ops->DeleteOperator(id); !st) {
                     if (st.error().Is(server::ErrOperatorNotFound))
                       return RESTServer::respondError(c, 404, "Operator not found");
                     // The service refuses to remove the last owner, and its message is returned
                     // with a 400.
                     if (st.error().Is(server::ErrOperatorLastOwner))
                       return RESTServer::respondError(c, 400, st.error().message());
                     return RESTServer::respondError(c, 500, "Failed to remove operator");
                   }
                   rs->audit(c, "default", "operator.removed", "operator " + id + " removed");
                   json::Map m;
                   m["status"] = "removed";
                   RESTServer::respondJSON(c, 200, m);
                 }));
    admin.Handle("POST", "/operators/{id}/reset-password", RESTServer::ownerOnly([ops, rs](Ctx& c) {
                   std::string id = Param(c, "id");
                   if (id.empty()) return RESTServer::respondError(c, 400, "Operator ID required");
                   // Without a body, only the password is reset; reset_totp true also replaces the
                   // authenticator, and the audit detail notes it.
                   bool resetTOTP = false;
                   if (RESTServer::hasBody(c)) {
                     auto body = RESTServer::readJSON(c);
                     if (!body || !json::Reader(*body, "resetRequest").Get("reset_totp", resetTOTP))
                       return RESTServer::respondError(c, 400, "Invalid request body");
                   }
                   auto creds = ops->ResetPassword(id, resetTOTP);
                   if (!creds) {
                     if (creds.error().Is(server::ErrOperatorNotFound))
                       return RESTServer::respondError(c, 404, "Operator not found");
                     return RESTServer::respondError(c, 500, "Failed to reset password");
                   }
                   std::string detail = "password reset for " + creds->Operator.username + "; sessions ended";
                   if (resetTOTP) detail += "; authenticator replaced";
                   rs->audit(c, "default", "operator.password_reset", detail);
                   RESTServer::respondJSON(c, 200, CredentialsView(*creds));
                 }));
  };
  return h;
}

}  // namespace korvel::api
