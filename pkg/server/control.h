// The control service object and the authorization of every call. Nothing
// here depends on gRPC: statuses are errors carrying an rpc::Code.
#pragma once

#include <memory>
#include <string>

#include "pkg/db/db.h"
#include "pkg/server/audit.h"
#include "pkg/server/context.h"
#include "pkg/server/metrics.h"
#include "pkg/server/models.h"
#include "pkg/server/status.h"

namespace korvel::server {

inline constexpr const char* kServicePrefix = "/korvel.v1.ControlService/";

class ControlServer {
 public:
  explicit ControlServer(std::shared_ptr<db::Db> db);

  void SetRelaySecret(std::string secret) { relaySecret_ = std::move(secret); }
  const std::string& relaySecret() const { return relaySecret_; }
  std::shared_ptr<Metrics> metrics() const { return metrics_; }
  void SetMetrics(std::shared_ptr<Metrics> m) { metrics_ = std::move(m); }
  db::Db& database() const { return *db_; }
  const AuditLog& audit() const { return audit_; }

  // Fills the call's context from the method's requirement, or refuses.
  Status authorize(CallContext& ctx, const std::string& fullMethod) const;

  Result<NodeModel> lookupNode(const std::string& id) const;
  Result<NodeModel> authorizedNode(const CallContext& ctx) const;

 private:
  std::shared_ptr<db::Db> db_;
  AuditLog audit_;
  std::shared_ptr<Metrics> metrics_;
  std::string relaySecret_;
};

std::string HashSessionToken(const std::string& token);
Result<NodeModel> nodeBySessionToken(db::Querier& q, const std::string& token);
std::string bearerFrom(const CallContext& ctx);
void withMeshID(CallContext& ctx);
Result<std::string> getMeshID(const CallContext& ctx);
std::string adminActor(const CallContext& ctx);
bool IsPendingApproval(const Error& e);
bool IsNodeKeyExpired(const Error& e);
bool KeyExpired(const NodeModel& n, Time now);

}  // namespace korvel::server
