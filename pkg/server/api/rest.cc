#include "pkg/server/api/rest.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/server/adminkeys.h"
#include "pkg/server/api/account_api.h"
#include "pkg/server/policy.h"
#include "pkg/json/json.h"

namespace korvel::api {

RESTServer::RESTServer(std::shared_ptr<db::Db> db, std::vector<std::string> allowedOrigins,
                       std::shared_ptr<notifier::Notifier> notifier)
    : db_(db),
      auth_(db, server::PolicyTagOwners),
      audit_(db),
      notifier_(notifier),
      meshAdmin_(db, std::make_shared<server::Publisher>(notifier)),
      metrics_(std::make_shared<server::Metrics>()),
      origins_(std::move(allowedOrigins)),
      started_(Time::Now()) {}

Status RESTServer::SetMetricsToken(const std::string& token) {
  std::string t = TrimSpace(token);
  if (!t.empty()) {
    if (auto st = server::CheckAdminKeyStrength(t); !st) return Fail(Error::Wrap("metrics token", st.error()));
  }
  metricsToken_ = t;
  return {};
}

namespace {

bool ValidSemver(std::string v) {
  if (v.empty() || v[0] != 'v') v = "v" + v;
  static const std::regex full(
      R"(^v(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
  static const std::regex shortForm(R"(^v(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*))?$)");
  return std::regex_match(v, full) || std::regex_match(v, shortForm);
}

struct URLParts {
  std::string scheme, user, host, rest;
};

std::optional<URLParts> ParseURL(const std::string& u) {
  auto colon = u.find("://");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  URLParts p;
  p.scheme = ToLower(u.substr(0, colon));
  for (char c : p.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string after = u.substr(colon + 3);
  size_t end = after.find_first_of("/?#");
  std::string authority = after.substr(0, end);
  p.rest = end == std::string::npos ? "" : after.substr(end);
  auto at = authority.rfind('@');
  if (at != std::string::npos) {
    p.user = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  p.host = authority;
  if (p.host.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  return p;
}

// Host text for comparison: trimmed, lower-cased, default port removed.
std::string CanonicalHost(std::string host, const std::string& scheme) {
  host = ToLower(TrimSpace(host));
  if (scheme == "http" && HasSuffix(host, ":80")) host.resize(host.size() - 3);
  if (scheme == "https" && HasSuffix(host, ":443")) host.resize(host.size() - 4);
  return host;
}

std::string CookieValue(const http::Request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (ToLower(k) != "cookie") continue;
    for (auto& part : Split(v, ";")) {
      std::string t = TrimSpace(part);
      auto eq = t.find('=');
      if (eq != std::string::npos && t.substr(0, eq) == name) {
        std::string val = t.substr(eq + 1);
        if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
        return val;
      }
    }
  }
  return "";
}

bool HasCookie(const http::Request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (ToLower(k) != "cookie") continue;
    for (auto& part : Split(v, ";")) {
      std::string t = TrimSpace(part);
      if (t.substr(0, t.find('=')) == name) return true;
    }
  }
  return false;
}

std::string HTTPDate(Time t) {
  static const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t s = t.Unix();
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  int64_t rem = s - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[((days % 7) + 7) % 7], d, kMonths[m - 1], y,
                     rem / 3600, rem / 60 % 60, rem % 60);
}

}  // namespace

Status RESTServer::SetReleaseInfo(const std::string& version, const std::string& downloadURL) {
  std::string v = TrimSpace(version);
  if (!ValidSemver(v)) return Fail("latest client version must be valid semantic versioning");
  std::string u = TrimSpace(downloadURL);
  auto p = ParseURL(u);
  if (!p || p->scheme != "https" || p->host.empty() || !p->user.empty())
    return Fail("client download URL must be an absolute HTTPS URL without user info");
  latestVersion_ = v;
  downloadURL_ = "https://" + p->host + p->rest;
  return {};
}

// ---------------------------------------------------------------------------
// Shared operations

void RESTServer::respondJSON(Ctx& c, int status, const std::string& encoded) {
  c.resp.status = status;
  c.resp.headers.push_back({"Content-Type", "application/json"});
  c.resp.body = encoded + "\n";
}

void RESTServer::respondError(Ctx& c, int status, const std::string& message) {
  json::Map m;
  m["error"] = message;
  respondJSON(c, status, m);
}

Result<json::Map> RESTServer::readJSON(const Ctx& c) {
  const std::string& body = c.raw->body;
  if (body.size() > json::kMaxBody) return Fail(json::ErrTooLarge);
  json::Map result;
  nlohmann::detail::json_sax_dom_parser<json::Map> sax(result, false);
  // One value is read; what follows it is left unread.
  bool ok = json::Map::sax_parse(body, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
  if (!ok || result.is_discarded()) return Fail(json::ErrSyntax);
  if (!result.is_object() && !result.is_null())
    return Fail(Error::Tagged(json::ErrType, "json: body is not an object"));
  return result;
}

Result<std::string> RESTServer::meshFromRequest(const Ctx& c) {
  std::string m = TrimSpace(QueryValue(c.query, "mesh").value_or(""));
  if (m.empty()) return std::string("default");
  if (!server::ValidMeshID(m)) return Fail(fmt::format("mesh id {} is not valid", Quote(m)));
  return m;
}

std::string RESTServer::adminActor(const Ctx& c) {
  if (c.principal && !c.principal->actor.empty()) return c.principal->actor;
  if (!c.adminKeyID.empty()) return c.adminKeyID;
  return "admin";
}

std::string RESTServer::clientIP(const Ctx& c) { return server::HostOf(c.raw->remoteAddr); }

std::optional<std::string> RESTServer::bearerToken(const Ctx& c) {
  std::string h = c.raw->Header("Authorization");
  auto sp = h.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  if (ToLower(h.substr(0, sp)) != "bearer") return std::nullopt;
  std::string tok = TrimSpace(h.substr(sp + 1));
  if (tok.empty()) return std::nullopt;
  return tok;
}

bool RESTServer::isMutating(const std::string& m) { return !(m == "GET" || m == "HEAD" || m == "OPTIONS"); }

void RESTServer::setOperatorCookie(Ctx& c, const std::string& token, Time expiry) {
  int64_t maxAge = std::chrono::duration_cast<std::chrono::seconds>(expiry.Sub(Time::Now())).count();
  if (maxAge < 0) maxAge = 0;
  c.resp.headers.push_back({"Set-Cookie", fmt::format("korvel_operator={}; Path=/; Expires={}; Max-Age={}; HttpOnly; "
                                                      "Secure; SameSite=Strict",
                                                      token, HTTPDate(expiry), maxAge)});
}

void RESTServer::clearOperatorCookie(Ctx& c) {
  c.resp.headers.push_back({"Set-Cookie", "korvel_operator=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"});
}

void RESTServer::audit(const Ctx& c, const std::string& mesh, const std::string& action, const std::string& detail,
                       bool success) const {
  server::AuditEvent ev;
  ev.MeshID = mesh;
  ev.Action = action;
  ev.Actor = adminActor(c);
  ev.Detail = detail;
  ev.Success = success;
  ev.ClientIP = clientIP(c);
  audit_.Record(server::CallContext{}, ev);
}

// ---------------------------------------------------------------------------
// Authentication

void RESTServer::recordAdminAuthFailure(const Ctx& c, const std::string& detail) const {
  server::AuditEvent ev;
  ev.MeshID = "default";
  ev.Action = "adminauth.failed";
  ev.Actor = clientIP(c);
  ev.Detail = detail + " for " + CapText(c.raw->method, 16) + " " + CapText(c.path, kLoggedPathMax);
  ev.Success = false;
  ev.ClientIP = clientIP(c);
  audit_.Record(server::CallContext{}, ev);
}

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

bool RESTServer::consoleRequestAllowed(const Ctx& c) const {
  if (c.raw->Header("X-Korvel-Console") != "1") return false;
  std::string site = c.raw->Header("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  std::string src = c.raw->Header("Origin");
  if (src.empty()) src = c.raw->Header("Referer");
  if (src.empty()) return false;
  auto u = ParseURL(src);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || !u->user.empty()) return false;
  std::string scheme = "http";
  if (c.raw->tls) {
    scheme = "https";
  } else {
    std::string fwd = ToLower(TrimSpace(c.raw->Header("X-Forwarded-Proto")));
    if (fwd == "https" || fwd == "http") scheme = fwd;
  }
  return CanonicalHost(u->host, u->scheme) == CanonicalHost(c.raw->Header("Host"), scheme);
}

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

Handler RESTServer::ownerOnly(Handler next) {
  return [next](Ctx& c) {
    if (!c.principal || c.principal->role != "owner") {
      respondError(c, 403, "Owner role required");
      return;
    }
    next(c);
  };
}

// ---------------------------------------------------------------------------
// Health, version, metrics, console

void RESTServer::serveMetrics(Ctx& c) {
  auto tok = bearerToken(c);
  bool byToken = !metricsToken_.empty() && tok && ConstantTimeEqual(*tok, metricsToken_);
  if (!byToken && !requireAdminKey(c)) return;
  auto counts = server::MeshNodeCounts(*db_, Time::Now());
  if (!counts) {
    c.resp.status = 500;
    c.resp.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    c.resp.body = "metrics unavailable\n";
    return;
  }
  c.resp.status = 200;
  c.resp.headers.push_back({"Content-Type", "text/plain; version=0.0.4; charset=utf-8"});
  c.resp.headers.push_back({"Cache-Control", "no-store"});
  c.resp.body = server::WriteProm(metrics_.get(), *counts, Time::Now());
}

void RESTServer::Build() {
  // The first requests may arrive together on several threads.
  std::call_once(built_, [this] { BuildTables(); });
}

void RESTServer::BuildTables() {
  adminAuth_ = std::make_unique<server::RateLimiter>(20, 1, limiterClock_);

  // Health and version are public on both handlers.
  Handler health = [](Ctx& c) {
    json::Map m;
    m["status"] = "ok";
    respondJSON(c, 200, m);
  };
  Handler version = [this](Ctx& c) {
    if (latestVersion_.empty()) {
      PlainText(c, 503, "release metadata is not configured");
      return;
    }
    json::Map m;
    m["download_url"] = downloadURL_;
    m["latest_version"] = latestVersion_;
    respondJSON(c, 200, m);
  };
  for (Mux* m : {&root_, &public_}) {
    m->Handle("GET", "/healthz", health);
    m->Handle("GET", "/api/v1/version", version);
  }
  root_.Handle("GET", "/metrics", [this](Ctx& c) { serveMetrics(c); });
  root_.Handle("", "/dashboard/", [this](Ctx& c) {
    c.path = c.path.substr(std::string("/dashboard").size());
    serveDashboard(c);
  });

  mountMeshRoutes(admin_);
  if (operators_.mount) operators_.mount(*this, root_, admin_, self_);
  MountAccountRoutes(*this, public_, root_, accounts_ ? accounts_ : std::make_shared<const AccountHooks>());

  // The administration sub-table: /api/v1 stripped, CORS, authentication,
  // then its own matching (405/404 answered inside).
  Handler adminChain = cors(requireOperatorOrAdmin(
      [this](Ctx& c) {
        if (!admin_.Serve(c)) NotFound(c);
      },
      false));
  root_.Handle("", "/api/v1/", [adminChain](Ctx& c) {
    c.path = c.path.substr(std::string("/api/v1").size());
    adminChain(c);
  });
  Handler selfChain = cors(requireOperatorOrAdmin(
      [this](Ctx& c) {
        if (!self_.Serve(c)) NotFound(c);
      },
      true));
  root_.Handle("", "/api/v1/operator/", [selfChain](Ctx& c) {
    c.path = c.path.substr(std::string("/api/v1/operator").size());
    selfChain(c);
  });
}

http::Response RESTServer::Run(const http::Request& req, const Mux& mux) {
  auto start = std::chrono::steady_clock::now();
  Ctx c;
  c.raw = &req;
  auto q = req.target.find('?');
  c.path = req.target.substr(0, q);
  c.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  c.originalPath = c.path;
  try {
    if (!mux.Serve(c)) NotFound(c);
  } catch (const std::exception& e) {
    Logf("panic: {}", e.what());
    c.resp = {};
    c.resp.status = 500;
    c.resp.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    c.resp.body = "Internal Server Error\n";
  }
  // Paths are the client's text: cut, so a flood of long ones cannot fill
  // the log.
  Logf("{} {} {}", CapText(req.method, 16), CapText(c.originalPath, kLoggedPathMax),
       FormatDuration(std::chrono::steady_clock::now() - start));
  return std::move(c.resp);
}

bool RESTServer::RunsInline(const http::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  std::string_view path(req.target);
  path = path.substr(0, path.find('?'));
  return path == "/healthz" || path == "/api/v1/version" || path == "/dashboard" || HasPrefix(path, "/dashboard/");
}

http::Response RESTServer::Serve(const http::Request& req) {
  Build();
  return Run(req, root_);
}

http::Response RESTServer::ServePublic(const http::Request& req) {
  Build();
  return Run(req, public_);
}

}  // namespace korvel::api
