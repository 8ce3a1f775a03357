// The HTTP API: route tables, request authentication (admin keys and
// operator session cookies), the shared JSON answers, and the mesh
// administration handlers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/json/fwd.h"
#include "pkg/server/api/mux.h"
#include "pkg/server/audit.h"
#include "pkg/server/authkeys.h"
#include "pkg/server/mesh_admin.h"
#include "pkg/server/metrics.h"
#include "pkg/server/notifier/notifier.h"
#include "pkg/server/ratelimit.h"

namespace korvel::api {

struct AccountHooks;

// What the request authentication needs to know of an operator session.
struct OperatorSession {
  std::string operatorID, username, role, sessionID;
  Time expiresAt;
  bool passwordChangeRequired = false;
};

// Operator accounts as the HTTP API uses them; supplied by start-up.
struct OperatorHooks {
  // Resolves a session token; an error matching `badCredentials` means the
  // token is simply not valid (anything else is logged).
  std::function<Result<OperatorSession>(const std::string& token)> sessionOperator;
  const Sentinel* badCredentials = nullptr;
  // The operator endpoints (sign-in, self-service, management) mount here.
  std::function<void(class RESTServer&, Mux& root, Mux& admin, Mux& self)> mount;
};

class RESTServer {
 public:
  RESTServer(std::shared_ptr<db::Db> db, std::vector<std::string> allowedOrigins,
             std::shared_ptr<notifier::Notifier> notifier);

  void SetMetrics(std::shared_ptr<server::Metrics> m) { metrics_ = std::move(m); }
  Status SetMetricsToken(const std::string& token);
  Status SetReleaseInfo(const std::string& version, const std::string& downloadURL);
  void SetOperators(OperatorHooks hooks) { operators_ = std::move(hooks); }
  // The end-user account API and the waitlist (account_api.h). Call before
  // Build; without it the account routes answer "not configured".
  void SetAccounts(std::shared_ptr<const AccountHooks> hooks) { accounts_ = std::move(hooks); }
  // The clock of the request limiters (tests drive it).
  void SetLimiterClock(server::RateLimiter::Clock clock) { limiterClock_ = std::move(clock); }

  // The full handler (main listener) and the public account handler.
  http::Response Serve(const http::Request& req);
  http::Response ServePublic(const http::Request& req);
  void Build();  // builds the route tables; call once before serving
  // Requests that never wait (health, version, console files): served on
  // the HTTP I/O thread; everything else goes to the blocking pool.
  static bool RunsInline(const http::Request& req);
  // Client-supplied paths in audit details and log lines are cut to this.
  static constexpr size_t kLoggedPathMax = 256;

  // Shared operations, also for the operator endpoints.
  static void respondJSON(Ctx& c, int status, const std::string& encoded);
  static void respondJSON(Ctx& c, int status, const json::Map& v) { respondJSON(c, status, json::Encode(v)); }
  static void respondJSON(Ctx& c, int status, const json::Record& v) { respondJSON(c, status, json::Encode(v)); }
  static void respondError(Ctx& c, int status, const std::string& message);
  // Decodes the body (at most 1 MiB, one JSON value, an object or null).
  static Result<json::Map> readJSON(const Ctx& c);
  // For an optional body: true when there is one to read, also when its
  // length was not announced (chunked), even if it turned out empty.
  static bool hasBody(const Ctx& c);
  static Result<std::string> meshFromRequest(const Ctx& c);
  static std::string adminActor(const Ctx& c);
  static std::string clientIP(const Ctx& c);
  static std::optional<std::string> bearerToken(const Ctx& c);
  static bool isMutating(const std::string& method);
  static void setOperatorCookie(Ctx& c, const std::string& token, Time expiry);
  static void clearOperatorCookie(Ctx& c);
  // An audit record naming the request's actor and address (the operator
  // routes' records).
  void audit(const Ctx& c, const std::string& mesh, const std::string& action, const std::string& detail,
             bool success = true) const;
  // The same without the address, left for the audit log to fill (the
  // administrative writes' records).
  void auditWrite(const Ctx& c, const std::string& mesh, const std::string& action, const std::string& detail) const;

  // Wrappers.
  Handler cors(Handler next) const;
  Handler requireOperatorOrAdmin(Handler next, bool viewerWrites);
  static Handler ownerOnly(Handler next);
  bool requireAdminKey(Ctx& c);  // answers the refusal itself; true when passed

  db::Db& db() const { return *db_; }
  server::RateLimiter& adminAuthLimiter() { return *adminAuth_; }
  notifier::Notifier* notifier() const { return notifier_.get(); }
  const server::AuditLog& auditLog() const { return audit_; }
  const server::MeshAdmin& meshAdmin() const { return meshAdmin_; }
  const server::RateLimiter::Clock& limiterClock() const { return limiterClock_; }

 private:
  void recordAdminAuthFailure(const Ctx& c, const std::string& detail) const;
  bool consoleRequestAllowed(const Ctx& c) const;
  void BuildTables();
  void mountMeshRoutes(Mux& admin);
  void serveMetrics(Ctx& c);
  void serveDashboard(Ctx& c) const;
  // Who the audit record of an administrative write names: the request's
  // actor. Its address is left for the audit log, which has none for an
  // HTTP request ("unknown"); the actor identifies the caller.
  static server::Actor actor(const Ctx& c) { return {adminActor(c), ""}; }
  http::Response Run(const http::Request& req, const Mux& mux);

  std::shared_ptr<db::Db> db_;
  server::AuthService auth_;
  server::AuditLog audit_;
  std::shared_ptr<notifier::Notifier> notifier_;
  server::MeshAdmin meshAdmin_;
  std::shared_ptr<server::Metrics> metrics_;
  std::vector<std::string> origins_;
  std::string metricsToken_;
  std::string latestVersion_, downloadURL_;
  Time started_;
  std::unique_ptr<server::RateLimiter> adminAuth_;
  OperatorHooks operators_;
  std::shared_ptr<const AccountHooks> accounts_;
  server::RateLimiter::Clock limiterClock_ = Time::Now;
  Mux root_{false}, admin_, self_, public_;
  std::once_flag built_;
};

}  // namespace korvel::api
