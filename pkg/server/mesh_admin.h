// Administrative writes to a mesh: approving, deleting and routing nodes,
// its policy, its settings and its pre-auth keys. Each operation writes the
// database, then its audit record, then publishes its change event, in that
// order and only here, so the HTTP API and the control protocol cannot
// drift apart. Transports parse, authorize, call one operation and map its
// error: the sentinels below (through any wrapping) are the caller's
// mistakes; anything else is an internal failure whose cause the
// operation has already logged once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/db/db.h"
#include "pkg/server/audit.h"
#include "pkg/server/authkeys.h"
#include "pkg/server/events.h"
#include "pkg/server/models.h"

namespace korvel::server {

extern const Sentinel ErrNodeNotFound;   // "node not found"
extern const Sentinel ErrKeyNotFound;    // "pre-auth key not found"
extern const Sentinel ErrInvalidPolicy;  // "invalid policy"; the compiler's message follows

// Who asked, as the audit record names them.
struct Actor {
  std::string name;      // an admin key's identifier, "admin", or "operator:<username>"
  std::string clientIP;  // empty: the audit log's own default
};

class MeshAdmin {
 public:
  MeshAdmin(std::shared_ptr<db::Db> db, std::shared_ptr<Publisher> events);

  [[nodiscard]] Status ApproveNode(const Actor& who, const std::string& mesh, const std::string& id) const;
  // detail: the audit record's text; empty for the administrators' own.
  [[nodiscard]] Status DeleteNode(const Actor& who, const std::string& mesh, const std::string& id,
                                  const std::string& detail = "") const;
  // Gives the node the first free form of wanted in its mesh; returns it.
  [[nodiscard]] Result<std::string> RenameNode(const Actor& who, const std::string& mesh, const std::string& id,
                                               const std::string& wanted) const;
  // Approves or rejects advertised routes; returns the node as stored after.
  // Route errors (not advertised, overlapping) keep their own sentinels.
  [[nodiscard]] Result<NodeModel> SetRoutes(const Actor& who, const std::string& mesh, const std::string& id,
                                            const std::vector<std::string>& routes, bool approve) const;
  [[nodiscard]] Status SetPolicy(const Actor& who, const std::string& mesh, const std::string& text) const;
  // Invalid values carry ErrInvalidMeshSettings.
  [[nodiscard]] Status SetSettings(const Actor& who, const MeshSettings& s) const;
  // Invalid requests carry ErrInvalidPreAuthKeyRequest.
  [[nodiscard]] Result<AuthService::Issued> IssuePreAuthKey(const Actor& who, const PreAuthKeySpec& spec) const;
  // By identifier or by key hash.
  [[nodiscard]] Status RevokePreAuthKey(const Actor& who, const std::string& mesh, const std::string& key) const;

  const Publisher& events() const { return *events_; }

 private:
  void audit(const Actor& who, const std::string& mesh, const std::string& action, const std::string& detail) const;

  std::shared_ptr<db::Db> db_;
  std::shared_ptr<Publisher> events_;
  AuditLog audit_;
  AuthService auth_;
};

}  // namespace korvel::server
