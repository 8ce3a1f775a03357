/*
 * Carries out each administrative write on a mesh (approving, deleting, renaming and routing
 * nodes, replacing its policy, saving its settings, issuing and revoking pre-auth keys) against
 * the database held in db_. Each operation first makes its database change and maps the outcome to
 * one of the sentinels or to a logged internal error. Only after the change succeeds does it add
 * one audit record through audit(). Node and policy changes then publish one event through
 * events_, while settings and pre-auth key changes publish nothing.
 */
#include "pkg/server/mesh_admin.h"

#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/routes/routes.h"
#include "pkg/server/control.h"
#include "pkg/server/node_store.h"
#include "pkg/server/noderoutes.h"
#include "pkg/server/notifier/notifier.h"
#include "pkg/server/policy.h"

namespace korvel::server {

// Callers match these with Error::Is, so they can tell a caller's mistake apart from an internal
// failure even after wrapping.
const Sentinel ErrNodeNotFound("node not found");
const Sentinel ErrKeyNotFound("pre-auth key not found");
const Sentinel ErrInvalidPolicy("invalid policy");

namespace {

// The one place an internal cause is logged: transports answer with their
// fixed message and never show it.
Error Internal(const std::string& what, const Error& cause) {
  Logf("{}: {}", what, cause.message());
  return Error::Wrap(what, cause);
}

}  // namespace

// Both the audit log and the key service share the same database handle as the store writes;
// PolicyTagOwners is handed to the key service for its checks.
MeshAdmin::MeshAdmin(std::shared_ptr<db::Db> db, std::shared_ptr<Publisher> events)
    : db_(db), events_(std::move(events)), audit_(db), auth_(db, PolicyTagOwners) {}

// Only called after a write has succeeded, so every record is marked successful. An empty clientIP
// is passed through unchanged.
void MeshAdmin::audit(const Actor& who, const std::string& mesh, const std::string& action,
                      const std::string& detail) const {
  AuditEvent ev;
  ev.MeshID = mesh;
  ev.Action = action;
  ev.Actor = who.name;
  ev.Detail = detail;
  ev.Success = true;
  ev.ClientIP = who.clientIP;
  audit_.Record(CallContext{}, ev);
}

Status MeshAdmin::ApproveNode(const Actor& who, const std::string& mesh, const std::string& id) const {
  // The store reports how many rows changed, so zero means no node with that id exists in that
  // mesh. For example, approving "node-1" under mesh "other" gives zero and then ErrNodeNotFound.
  auto n = nodestore::Approve(*db_, mesh, id);
  if (!n) return Fail(Internal("approve node", n.error()));
  if (*n == 0) return Fail(ErrNodeNotFound);
  audit(who, mesh, "node.approved", "approved node " + id);
  events_->Publish(notifier::kNodeApproved, id);
  return {};
}

Status MeshAdmin::DeleteNode(const Actor& who, const std::string& mesh, const std::string& id,
                             const std::string& detail) const {
  auto n = nodestore::Delete(*db_, mesh, id);
  if (!n) return Fail(Internal("delete node", n.error()));
  if (*n == 0) return Fail(ErrNodeNotFound);
  // A caller that supplies its own detail, such as a removal it starts itself, replaces the
  // default "removed node <id>" text.
  audit(who, mesh, "node.removed", detail.empty() ? "removed node " + id : detail);
  events_->Publish(notifier::kNodeRemoved, id);
  return {};
}

Result<std::string> MeshAdmin::RenameNode(const Actor& who, const std::string& mesh, const std::string& id,
                                          const std::string& wanted) const {
  // A read that fails is a server fault, not an absent device (as for the
  // administration API's node read).
  auto node = nodestore::InMesh(*db_, mesh, id);
  // Only a not-found read becomes ErrNodeNotFound; any other read failure is logged and returned
  // as internal.
  if (!node) {
    if (db::IsNotFound(node.error())) return Fail(ErrNodeNotFound);
    return Fail(Internal("load node", node.error()));
  }
  // The name is chosen before the write, and it is also what the caller gets back, so the stored
  // and returned hostnames match.
  const std::string name = UniqueHostname(*db_, mesh, wanted, id);
  auto n = nodestore::SetHostname(*db_, mesh, id, name);
  if (!n) return Fail(Internal("rename node", n.error()));
  // The node was present at the read above, so zero rows here means it went away before the
  // update.
  if (*n == 0) return Fail(ErrNodeNotFound);
  audit(who, mesh, "node.renamed", id + " renamed to " + name);
  events_->Publish(notifier::kNetmapUpdate, id);
  return name;
}

Result<NodeModel> MeshAdmin::SetRoutes(const Actor& who, const std::string& mesh, const std::string& id,
                                       const std::vector<std::string>& rs, bool approve) const {
  // Both calls return the node as stored after the change, and that node is what the caller
  // receives.
  auto n = approve ? ApproveRoutes(*db_, mesh, id, rs) : RejectRoutes(*db_, mesh, id, rs);
  if (!n) {
    if (db::IsNotFound(n.error())) return Fail(ErrNodeNotFound);
    // These errors pass through unwrapped and unlogged, so the route rules' sentinels stay
    // matchable by the transports.
    return Fail(n.error());  // the route rules' own refusals
  }
  const char* verb = approve ? "approved" : "rejected";
  audit(who, mesh, approve ? "node.routes_approved" : "node.routes_rejected",
        fmt::format("{} {} on node {}; now approved: {}", verb, Join(rs, ","), id,
                    n->ApprovedRoutes.empty() ? "(none)" : n->ApprovedRoutes));
  events_->Publish(notifier::kNetmapUpdate, id);
  return n;
}

Status MeshAdmin::SetPolicy(const Actor& who, const std::string& mesh, const std::string& text) const {
  // Every save failure is reported as ErrInvalidPolicy carrying the save's message and is not
  // logged. Nodes hear of the change through an ACL event keyed by mesh, not by node.
  if (auto st = SavePolicy(*db_, mesh, text); !st) return Fail(Error::Tagged(ErrInvalidPolicy, st.error().message()));
  audit(who, mesh, "policy.changed", fmt::format("{} bytes", text.size()));
  events_->Publish(notifier::kACLChanged, mesh);
  return {};
}

Status MeshAdmin::SetSettings(const Actor& who, const MeshSettings& s) const {
  // Settings changes publish no event; only validation failures keep their own sentinel.
  if (auto st = SaveMeshSettings(*db_, s); !st) {
    if (st.error().Is(ErrInvalidMeshSettings)) return Fail(st.error());
    return Fail(Internal("save mesh settings", st.error()));
  }
  audit(who, s.MeshID, "mesh.settings_changed",
        fmt::format("require_approval={} node_key_expiry_days={} pre_auth_key_max_days={}", s.RequireApproval,
                    s.NodeKeyExpiryDays, s.PreAuthKeyMaxDays));
  return {};
}

Result<AuthService::Issued> MeshAdmin::IssuePreAuthKey(const Actor& who, const PreAuthKeySpec& spec) const {
  auto k = auth_.IssuePreAuthKey(spec);
  if (!k) {
    if (k.error().Is(ErrInvalidPreAuthKeyRequest)) return Fail(k.error());
    // The mesh id is quoted in the logged context, so an empty or odd id stays visible.
    return Fail(Internal(fmt::format("issue pre-auth key for mesh {}", Quote(spec.MeshID)), k.error()));
  }
  audit(who, spec.MeshID, "preauthkey.created", describePreAuthKey(k->record));
  return k;
}

Status MeshAdmin::RevokePreAuthKey(const Actor& who, const std::string& mesh, const std::string& key) const {
  // Zero changed rows means no key in this mesh matched the identifier or hash. No event follows a
  // revocation.
  auto n = nodestore::RevokePreAuthKey(*db_, mesh, key);
  if (!n) return Fail(Internal("revoke pre-auth key", n.error()));
  if (*n == 0) return Fail(ErrKeyNotFound);
  audit(who, mesh, "preauthkey.revoked", "revoked pre-auth key " + key);
  return {};
}

}  // namespace korvel::server
