// The control service object and the authorization of every call. Nothing
// here depends on gRPC: statuses are errors carrying an rpc::Code.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>

#include "pkg/db/db.h"
#include "pkg/server/acl/acl.h"
#include "pkg/server/audit.h"
#include "pkg/server/mesh_admin.h"
#include "pkg/server/authkeys.h"
#include "pkg/server/ipam/ipam.h"
#include "pkg/server/notifier/notifier.h"
#include "pkg/server/context.h"
#include "pkg/server/metrics.h"
#include "pkg/server/models.h"
#include "pkg/routes/routes.h"
#include "pkg/server/status.h"

namespace korvel::server {

inline constexpr const char* kServicePrefix = "/korvel.v1.ControlService/";

// Mirrors the control protocol's enum values.
enum class RelayAccess { kUnspecified = 0, kEnabled = 1, kRestrictedByPolicy = 2, kUnavailable = 3 };

struct RelayCredentials {
  std::string token;
  RelayAccess access = RelayAccess::kUnavailable;
};

struct RegisterRequest {
  std::string machineKey, nodeKey, hostname, os, authKey, osVersion;
  std::vector<std::string> advertisedRoutes;
};

struct Registration {
  NodeModel node;
  std::string sessionToken;
  RelayCredentials relay;
};

struct CreateKeyRequest {
  std::string userID;
  bool reusable = false, ephemeral = false;
  std::vector<std::string> autoTags;
  int64_t expiresInDays = 0;
};

inline constexpr Duration kEphemeralIdle = std::chrono::minutes(10);

class ControlServer {
 public:
  ControlServer(std::shared_ptr<db::Db> db, std::shared_ptr<ipam::IPAMAllocator> ipam = nullptr,
                std::shared_ptr<notifier::Notifier> notifier = nullptr);

  // Control-protocol methods, after authorization filled the context.
  Result<Registration> RegisterNode(const CallContext& ctx, const RegisterRequest& req);
  Status UpdateEndpoints(const CallContext& ctx, const std::vector<std::string>& endpoints);
  Result<RelayCredentials> Heartbeat(const CallContext& ctx);
  Result<AuthService::Issued> CreatePreAuthKey(const CallContext& ctx, const CreateKeyRequest& req);
  Result<std::vector<NodeModel>> ListNodes(const CallContext& ctx) const;
  Status ApproveNode(const CallContext& ctx, const std::string& nodeID);
  Status SetACLPolicy(const CallContext& ctx) const;

  // One round of the ephemeral-node janitor (run every minute on the
  // process's timer thread): removes ephemeral nodes idle for more than 10
  // minutes, and logs what it did.
  void EphemeralNodeJanitorRound();
  std::pair<int, Error> sweepEphemeralNodes(Time now);

  RelayCredentials relayCredentials(const std::string& nodeKey, const std::string& mesh) const;
  // The same, reading the mesh's policy through q.
  RelayCredentials relayCredentials(db::Querier& q, const std::string& nodeKey, const std::string& mesh) const;
  notifier::Notifier& notifier() const { return *notifier_; }
  const AuthService& auth() const { return auth_; }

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
  // What a registration's transaction decided; acted on once it ended.
  struct RegistrationOutcome {
    NodeModel node;
    std::string token;
    const char* metric = "";
    std::vector<std::pair<const char*, std::string>> events;      // published after the commit
    std::vector<AuditEvent> refusals;                             // recorded again if the transaction fails
    std::optional<std::pair<std::string, std::string>> rejected;  // mesh, detail: audited after the rollback
    ipam::Allocator::Hold addressHold;
    RelayCredentials relay;  // for an approved node with a current key
    bool relayKnown = false;
    // Set on the attempt after a new node's row lost a race at the COMMIT:
    // the row is then written at once, moving on past taken addresses.
    // rowRaceCause is what the database said of the lost row.
    bool rowRaced = false;
    std::string rowRaceCause;
  };
  Status registerIn(db::Querier& q, const CallContext& ctx, const RegisterRequest& req,
                    const std::vector<routes::Prefix>& advertised, const std::string& machineKey, Time now,
                    RegistrationOutcome& out);
  // The node's new session token: its hash goes into the row with the
  // registration's own write (one statement less than a write of its own).
  static void newSessionToken(NodeModel& node, RegistrationOutcome& out);
  static Status conclude(const NodeModel& node, const char* event, const char* metric, RegistrationOutcome& out);
  Result<Registration> finishRegistration(const CallContext& ctx, const RegisterRequest& req, Status st,
                                          RegistrationOutcome& out);
  Status repeatIn(db::Querier& q, const CallContext& ctx, NodeModel node, const RegisterRequest& req,
                  const std::vector<routes::Prefix>& advertised, const std::string& machineKey, Time now,
                  RegistrationOutcome& out);
  Status newIn(db::Querier& q, const CallContext& ctx, const PreAuthGrant& grant, const RegisterRequest& req,
               const std::vector<routes::Prefix>& advertised, const std::string& machineKey, Time now,
               RegistrationOutcome& out);
  Result<bool> reattachNodeByMachineKey(db::Querier& q, const CallContext& ctx, const RegisterRequest& req,
                                        const std::string& machineKey, const PreAuthGrant& grant,
                                        const std::vector<routes::Prefix>& advertised, const MeshSettings& settings,
                                        Time now, RegistrationOutcome& out);
  Status authorizeReregistration(db::Querier& q, const NodeModel& node, const std::string& key,
                                 bool spend = true) const;
  Status pruneSupersededMobileNodes(db::Querier& q, const NodeModel& node, Time now, RegistrationOutcome& out);
  // The last read of a successful registration, inside its transaction (a
  // read after the commit would queue for a pooled connection once more).
  void relayIn(db::Querier& q, const NodeModel& node, Time now, RegistrationOutcome& out) const;
  // Sends the reads a registration into `mesh` will make with its next one:
  // the relay policy and the first hostname candidate's holders.
  void prefetchFor(db::Querier& q, const std::string& mesh, const std::string& hostname,
                   const std::string& nodeID) const;
  void Publish(const char* type, const std::string& payload) const;
  void Rejected(const CallContext& ctx, const std::string& mesh, const std::string& nodeKey, const std::string& detail);

  std::shared_ptr<db::Db> db_;
  AuditLog audit_;
  std::shared_ptr<Metrics> metrics_;
  std::string relaySecret_;
  std::shared_ptr<ipam::IPAMAllocator> ipam_;
  std::shared_ptr<notifier::Notifier> notifier_;
  AuthService auth_;
  std::shared_ptr<Publisher> events_;
  MeshAdmin admin_;
};

// Hostname made unique within the mesh: the name, then name-2 ... name-998,
// then name-<first 8 characters of the node id>.
std::string UniqueHostname(db::Querier& q, const std::string& mesh, const std::string& wanted,
                           const std::string& nodeID);
bool isMobileRegistration(const std::string& hostname, const std::string& os);
std::string normalizedHostname(const std::string& h);
// Removes ephemeral nodes idle since before now - 10 minutes; returns those
// removed (also alongside an error).
std::pair<std::vector<NodeModel>, Error> DeleteStaleEphemeralNodes(db::Db& db, Time now);

std::string HashSessionToken(const std::string& token);
Result<NodeModel> nodeBySessionToken(db::Querier& q, const std::string& token);
std::string bearerFrom(const CallContext& ctx);
void withMeshID(CallContext& ctx);
Result<std::string> getMeshID(const CallContext& ctx);
std::string adminActor(const CallContext& ctx);
// The two refusals that end a node's netmap stream. Made by
// PendingApproval() and NodeKeyExpired(), they carry these sentinels; the
// predicates also recognise them by code and text, as clients see them.
extern const Sentinel ErrPendingApproval, ErrNodeKeyExpired;
Error PendingApproval();  // PERMISSION_DENIED "pending approval"
Error NodeKeyExpired();   // UNAUTHENTICATED "node key expired"
bool IsPendingApproval(const Error& e);
bool IsNodeKeyExpired(const Error& e);
bool KeyExpired(const NodeModel& n, Time now);

}  // namespace korvel::server
