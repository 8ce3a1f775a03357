// The HTTP API server: construction, the shared JSON answers, the route
// tables and the frame every request passes (logging, panics). Request
// authentication is in auth.cc, the handlers in handlers.cc,
// operators_api.cc and account_api.cc.
#include "pkg/server/api/rest.h"

#include <chrono>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/server/adminkeys.h"
#include "pkg/server/api/account_api.h"
#include "pkg/server/api/request_util.h"
#include "pkg/server/policy.h"
#include "pkg/json/json.h"

namespace korvel::api {

// The route tables are not built here; Build does that on the first Serve or ServePublic, after
// the setters have run.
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
    // A token that fails the admin-key strength check is refused and the previous token stays in
    // place. An empty token turns token access to /metrics off.
    if (auto st = server::CheckAdminKeyStrength(t); !st) return Fail(Error::Wrap("metrics token", st.error()));
  }
  metricsToken_ = t;
  return {};
}

// Both values are checked before either is stored, so a failure leaves the earlier pair unchanged.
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
  // Every JSON answer ends in a newline, which tests comparing whole bodies include.
  c.resp.body = encoded + "\n";
}

void RESTServer::respondError(Ctx& c, int status, const std::string& message) {
  json::Map m;
  m["error"] = message;
  respondJSON(c, status, m);
}

bool RESTServer::hasBody(const Ctx& c) {
  return !c.raw->body.empty() || !c.raw->Header("Transfer-Encoding").empty();
}

Result<json::Map> RESTServer::readJSON(const Ctx& c) {
  const std::string& body = c.raw->body;
  // The size check comes before parsing, so an oversized body is never parsed.
  if (body.size() > json::kMaxBody) return Fail(json::ErrTooLarge);
  json::Map result;
  nlohmann::detail::json_sax_dom_parser<json::Map> sax(result, false);
  // One value is read; what follows it is left unread.
  bool ok = json::Map::sax_parse(body, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
  if (!ok || result.is_discarded()) return Fail(json::ErrSyntax);
  // A null body is accepted alongside an object; arrays, strings and numbers get a type error.
  if (!result.is_object() && !result.is_null())
    return Fail(Error::Tagged(json::ErrType, "json: body is not an object"));
  return result;
}

Result<std::string> RESTServer::meshFromRequest(const Ctx& c) {
  std::string m = TrimSpace(QueryValue(c.query, "mesh").value_or(""));
  // A missing or blank mesh parameter means "default".
  if (m.empty()) return std::string("default");
  if (!server::ValidMeshID(m)) return Fail(fmt::format("mesh id {} is not valid", Quote(m)));
  return m;
}

std::string RESTServer::adminActor(const Ctx& c) {
  // Prefers the operator principal's actor, then the admin key's id, and otherwise the literal
  // "admin".
  if (c.principal && !c.principal->actor.empty()) return c.principal->actor;
  if (!c.adminKeyID.empty()) return c.adminKeyID;
  return "admin";
}

std::string RESTServer::clientIP(const Ctx& c) { return server::HostOf(c.raw->remoteAddr); }

std::optional<std::string> RESTServer::bearerToken(const Ctx& c) {
  std::string h = c.raw->Header("Authorization");
  auto sp = h.find(' ');
  // The scheme word is compared case-insensitively; "Bearer" with nothing after it counts as no
  // token.
  if (sp == std::string::npos) return std::nullopt;
  if (ToLower(h.substr(0, sp)) != "bearer") return std::nullopt;
  std::string tok = TrimSpace(h.substr(sp + 1));
  if (tok.empty()) return std::nullopt;
  return tok;
}

bool RESTServer::isMutating(const std::string& m) { return !(m == "GET" || m == "HEAD" || m == "OPTIONS"); }

void RESTServer::setOperatorCookie(Ctx& c, const std::string& token, Time expiry) {
  // Max-Age is counted from the real current time and clamped at 0 for an expiry already past;
  // Expires carries the same moment as a date.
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

void RESTServer::auditWrite(const Ctx& c, const std::string& mesh, const std::string& action,
                            const std::string& detail) const {
  // Unlike audit, the actor's address here is empty.
  auto w = actor(c);
  audit_.Record(server::CallContext{},
                {.MeshID = mesh, .Action = action, .Actor = w.name, .ClientIP = w.clientIP, .Detail = detail,
                 .Success = true});
}

// ---------------------------------------------------------------------------
// Health, version, metrics, console

void RESTServer::serveMetrics(Ctx& c) {
  auto tok = bearerToken(c);
  // With no metrics token set, only an admin key opens /metrics; the token is compared in constant
  // time.
  bool byToken = !metricsToken_.empty() && tok && ConstantTimeEqual(*tok, metricsToken_);
  // requireAdminKey answers the refusal itself, so nothing more is written here.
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
  // The limiter takes limiterClock_ at this point, so SetLimiterClock must come before the first
  // request.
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
    // Removes the "/dashboard" prefix, so serveDashboard sees paths beginning with "/".
    c.path = c.path.substr(std::string("/dashboard").size());
    serveDashboard(c);
  });

  mountMeshRoutes(admin_);
  // The operator endpoints are mounted only when start-up supplied the hook; the account routes
  // always are, with empty hooks when none were set.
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
    // The admin table matches paths with "/api/v1" removed, such as "/mesh/acl/explain".
    c.path = c.path.substr(std::string("/api/v1").size());
    adminChain(c);
  });
  Handler selfChain = cors(requireOperatorOrAdmin(
      [this](Ctx& c) {
        if (!self_.Serve(c)) NotFound(c);
      },
      true));
  root_.Handle("", "/api/v1/operator/", [selfChain](Ctx& c) {
    // The self table likewise sees paths without "/api/v1/operator"; its wrapper gets true for
    // viewerWrites where the admin one gets false.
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
  // Kept because handlers cut c.path as they route; the log line needs the path as the client sent
  // it.
  c.originalPath = c.path;
  try {
    if (!mux.Serve(c)) NotFound(c);
  } catch (const std::exception& e) {
    Logf("panic: {}", e.what());
    // Any partial response from the handler is thrown away before the plain 500 is written.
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
  // Only GET and HEAD of these paths qualify; any query string is ignored when matching.
  if (req.method != "GET" && req.method != "HEAD") return false;
  std::string_view path(req.target);
  path = path.substr(0, path.find('?'));
  return path == "/healthz" || path == "/api/v1/version" || path == "/dashboard" || HasPrefix(path, "/dashboard/");
}

http::Response RESTServer::Serve(const http::Request& req) {
  // Build runs only on the first call, so each later request goes straight to its table.
  Build();
  return Run(req, root_);
}

http::Response RESTServer::ServePublic(const http::Request& req) {
  // The public table carries health, version and the account routes.
  Build();
  return Run(req, public_);
}

}  // namespace korvel::api
