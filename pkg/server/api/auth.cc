// Request authentication of the HTTP API: admin keys, operator session
// cookies with the console's same-origin rule, CORS, and the role checks.
#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/server/adminkeys.h"
#include "pkg/server/api/request_util.h"
#include "pkg/server/api/rest.h"
#include "pkg/json/json.h"

namespace korvel::api {

// ---------------------------------------------------------------------------
// Authentication

void RESTServer::recordAdminAuthFailure(const Ctx& c, const std::string& detail) const {
  // Records the rejection under mesh default with the client address as actor. The method is
  // capped at 16 characters and the path at kLoggedPathMax, which bounds the size of the detail.
  server::AuditEvent ev;
  ev.MeshID = "default";
  ev.Action = "adminauth.failed";
  ev.Actor = clientIP(c);
  ev.Detail = detail + " for " + CapText(c.raw->method, 16) + " " + CapText(c.path, kLoggedPathMax);
  ev.Success = false;  // the address is the actor; the record's own is left to the audit log
  audit_.Record(server::CallContext{}, ev);
}

// The limiter is checked before credentials, so valid and invalid attempts spend the same
// per-address budget. On success, c.admin and c.adminKeyID are set for later handlers and for
// audit actors.
bool RESTServer::requireAdminKey(Ctx& c) {
  if (!adminAuth_->Allow(clientIP(c))) {
    recordAdminAuthFailure(c, "rate limited");
    c.resp.headers.push_back({"Retry-After", "60"});
    respondError(c, 429, "Too many attempts");
    return false;
  }
  if (auto tok = bearerToken(c)) {
    auto key = server::LookupAdminKey(*db_, *tok);
    if (!key) {
      // A database outage is not a wrong key: a 401 here would send an
      // operator to rotate a key that is fine.
      Logf("admin key lookup failed: {}", key.error().message());
      respondError(c, 500, "Internal server error");
      return false;
    }
    // An unknown key leaves the inner value empty and falls through to the same 401 as a missing
    // token.
    if (*key) {
      c.admin = true;
      c.adminKeyID = **key;
      return true;
    }
  }
  recordAdminAuthFailure(c, "no admin credential presented");
  c.resp.headers.push_back({"WWW-Authenticate", "Bearer realm=\"korvel\""});
  respondError(c, 401, "Valid admin key required");
  return false;
}

// When the configured origins contain *, the request's own Origin is echoed, even an empty one.
// OPTIONS is answered with 200 without calling next, so preflights skip authentication and
// routing.
Handler RESTServer::cors(Handler next) const {
  return [this, next](Ctx& c) {
    std::string origin = c.raw->Header("Origin");
    for (const auto& o : origins_) {
      if (o == "*" || o == origin) {
        c.resp.headers.push_back({"Access-Control-Allow-Origin", origin});
        c.resp.headers.push_back({"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"});
        c.resp.headers.push_back({"Access-Control-Allow-Headers", "Content-Type, Authorization"});
        break;
      }
    }
    if (c.raw->method == "OPTIONS") {
      c.resp.status = 200;
      return;
    }
    next(c);
  };
}

// A console write needs X-Korvel-Console set to 1, a Sec-Fetch-Site that is absent, same-origin or
// none, and an Origin (or, failing that, Referer) that is an http(s) URL with a host and no user
// info.
bool RESTServer::consoleRequestAllowed(const Ctx& c) const {
  if (c.raw->Header("X-Korvel-Console") != "1") return false;
  std::string site = c.raw->Header("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  std::string src = c.raw->Header("Origin");
  if (src.empty()) src = c.raw->Header("Referer");
  if (src.empty()) return false;
  auto u = ParseURL(src);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || !u->user.empty()) return false;
  // The request's own scheme comes from TLS, else from X-Forwarded-Proto when that is http or
  // https, else plain http. The canonical hosts are then compared.
  std::string scheme = "http";
  if (c.raw->tls) {
    scheme = "https";
  } else {
    std::string fwd = ToLower(TrimSpace(c.raw->Header("X-Forwarded-Proto")));
    if (fwd == "https" || fwd == "http") scheme = fwd;
  }
  return CanonicalHost(u->host, u->scheme) == CanonicalHost(c.raw->Header("Host"), scheme);
}

// Admin-key authentication is used when a bearer token is present, the cookie is missing or empty,
// or no session lookup is configured; a key acts as owner. The session path spends the same
// limiter.
Handler RESTServer::requireOperatorOrAdmin(Handler next, bool viewerWrites) {
  return [this, next, viewerWrites](Ctx& c) {
    std::string cookie = CookieValue(*c.raw, "korvel_operator");
    if (bearerToken(c) || !HasCookie(*c.raw, "korvel_operator") || cookie.empty() || !operators_.sessionOperator) {
      if (!requireAdminKey(c)) return;
      Ctx::Principal p;
      p.actor = c.adminKeyID.empty() ? "admin" : c.adminKeyID;
      p.role = "owner";
      c.principal = p;
      next(c);
      return;
    }
    if (!adminAuth_->Allow(clientIP(c))) {
      recordAdminAuthFailure(c, "rate limited");
      c.resp.headers.push_back({"Retry-After", "60"});
      respondError(c, 429, "Too many attempts");
      return;
    }
    auto s = operators_.sessionOperator(cookie);
    // Bad-credential errors are expected and not logged; any other lookup error is logged. In
    // every case the cookie is cleared and 401 returned.
    if (!s) {
      if (!operators_.badCredentials || !s.error().Is(*operators_.badCredentials))
        Logf("operator session lookup failed: {}", s.error().message());
      recordAdminAuthFailure(c, "invalid operator session");
      clearOperatorCookie(c);
      respondError(c, 401, "Operator session required");
      return;
    }
    Ctx::Principal p;
    p.actor = "operator:" + s->username;
    p.role = s->role;
    p.username = s->username;
    p.operatorID = s->operatorID;
    p.sessionID = s->sessionID;
    p.expiresAt = s->expiresAt;
    p.passwordChangeRequired = s->passwordChangeRequired;
    p.session = true;
    // Session writes must pass the same-origin check, and viewers may write only where
    // viewerWrites is set. Responses to sessions are marked no-store.
    if (isMutating(c.raw->method)) {
      if (!consoleRequestAllowed(c)) {
        respondError(c, 403, "Console writes need the X-Korvel-Console header from this origin");
        return;
      }
      if (p.role == "viewer" && !viewerWrites) {
        respondError(c, 403, "The viewer role cannot change anything");
        return;
      }
    }
    c.resp.headers.push_back({"Cache-Control", "no-store"});
    c.principal = p;
    c.admin = true;
    next(c);
  };
}

// Relies on the principal set by requireOperatorOrAdmin; with no principal, the request gets 403.
Handler RESTServer::ownerOnly(Handler next) {
  return [next](Ctx& c) {
    if (!c.principal || c.principal->role != "owner") {
      respondError(c, 403, "Owner role required");
      return;
    }
    next(c);
  };
}

}  // namespace korvel::api
