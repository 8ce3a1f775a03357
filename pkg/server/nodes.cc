// Node upkeep over the control protocol (endpoints, heartbeats), the
// administrator methods of the gRPC API and the ephemeral janitor. Wire
// conversion lives with the gRPC listener; everything here works on records.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/keys.h"
#include "pkg/db/record.h"
#include "pkg/relay/token.h"
#include "pkg/server/control.h"
#include "pkg/server/mesh_queries.h"
#include "pkg/server/node_store.h"
#include "pkg/server/noderoutes.h"
#include "pkg/server/policy.h"

namespace korvel::server {

using rpc::Code;

namespace {
// Returns an internal status with a fixed message, so the underlying storage error is not passed
// on to the RPC caller.
Error Internal(const std::string& msg) { return rpc::Status(Code::kInternal, msg); }
}  // namespace

void ControlServer::Publish(const char* type, const std::string& payload) const { events_->Publish(type, payload); }

// Trims, then lowercases, so " iPhone " becomes "iphone".
std::string normalizedHostname(const std::string& h) { return ToLower(TrimSpace(h)); }

// True when the OS is iOS or Android in any letter case, or when the normalized hostname is
// exactly one of the generic device names; "iphone-2" does not match because the comparison is
// whole-string.
bool isMobileRegistration(const std::string& hostname, const std::string& os) {
  std::string o = ToLower(TrimSpace(os));
  if (o == "ios" || o == "android") return true;
  static const char* kNames[] = {"ipad", "iphone", "mobile", "android", "localhost", "korvel-ios"};
  std::string h = normalizedHostname(hostname);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return h == n; });
}

// Tries the trimmed name, then name-2 up to name-998, and returns the first candidate that
// HostnameTaken does not report as taken in the mesh; a failed lookup also returns that candidate.
// A blank name comes back empty. When all 998 are taken, the result is the name plus the first
// eight characters of nodeID, or fewer if the id is shorter.
std::string UniqueHostname(db::Querier& q, const std::string& mesh, const std::string& wanted,
                           const std::string& nodeID) {
  std::string name = TrimSpace(wanted);
  if (name.empty()) return name;
  for (int i = 1; i <= 998; ++i) {
    std::string cand = i == 1 ? name : fmt::format("{}-{}", name, i);
    auto taken = nodestore::HostnameTaken(q, mesh, cand, nodeID);
    if (!taken || !*taken) return cand;
  }
  return name + "-" + nodeID.substr(0, 8);
}

RelayCredentials ControlServer::relayCredentials(const std::string& nodeKey, const std::string& mesh) const {
  return relayCredentials(*db_, nodeKey, mesh);
}

// Yields kUnavailable with an empty token when no relay secret is set, the policy cannot be loaded
// or minting fails, and kRestrictedByPolicy when a loaded policy disables relay. Otherwise it
// returns a token minted for the node key and mesh at the current time; an empty loaded policy
// lets relay through.
RelayCredentials ControlServer::relayCredentials(db::Querier& q, const std::string& nodeKey,
                                                 const std::string& mesh) const {
  if (relaySecret_.empty()) return {"", RelayAccess::kUnavailable};
  auto p = LoadPolicy(q, mesh);
  if (!p) return {"", RelayAccess::kUnavailable};
  if (*p && (*p)->DisableRelay) return {"", RelayAccess::kRestrictedByPolicy};
  auto tok = relay::MintMembershipToken(relaySecret_, nodeKey, mesh, Time::Now());
  if (!tok) return {"", RelayAccess::kUnavailable};
  return {*tok, RelayAccess::kEnabled};
}

Status ControlServer::UpdateEndpoints(const CallContext& ctx, const std::vector<std::string>& endpoints) {
  auto node = authorizedNode(ctx);
  if (!node) return Fail(node.error());
  // Endpoints are stored as one comma-joined string, and the netmap update is published only after
  // the write succeeds.
  auto n = nodestore::SetEndpoints(*db_, node->ID, Join(endpoints, ","));
  if (!n) return Fail(Internal("failed to update endpoints"));
  Publish(notifier::kNetmapUpdate, node->ID);
  return {};
}

Result<RelayCredentials> ControlServer::Heartbeat(const CallContext& ctx) {
  auto node = authorizedNode(ctx);
  if (!node) {
    // A node waiting for approval still gets its contact time recorded, with that result ignored,
    // but the caller receives the original error.
    if (IsPendingApproval(node.error())) (void)nodestore::TouchPending(*db_, ctx.nodeID, Time::Now());
    return Fail(node.error());
  }
  auto n = nodestore::Touch(*db_, node->ID, Time::Now());
  if (!n) return Fail(Internal("failed to update heartbeat"));
  return relayCredentials(node->PubKey, node->MeshID);
}

Result<AuthService::Issued> ControlServer::CreatePreAuthKey(const CallContext& ctx, const CreateKeyRequest& req) {
  auto mesh = getMeshID(ctx);
  if (!mesh) return Fail(mesh.error());
  // Invalid requests map to kInvalidArgument with the service's message; any other failure becomes
  // a generic internal error.
  auto issued = admin_.IssuePreAuthKey({adminActor(ctx), ClientAddr(ctx)}, {.MeshID = *mesh,
                                                                            .User = req.userID,
                                                                            .Reusable = req.reusable,
                                                                            .Ephemeral = req.ephemeral,
                                                                            .Tags = req.autoTags,
                                                                            .ExpiresInDays = req.expiresInDays});
  if (!issued) {
    if (issued.error().Is(ErrInvalidPreAuthKeyRequest))
      return Fail(rpc::Status(Code::kInvalidArgument, issued.error().message()));
    return Fail(Internal("failed to store pre-auth key"));
  }
  return issued;
}

Result<std::vector<NodeModel>> ControlServer::ListNodes(const CallContext& ctx) const {
  auto mesh = getMeshID(ctx);
  if (!mesh) return Fail(mesh.error());
  auto nodes = queries::NodesOf(*db_, *mesh);
  if (!nodes) return Fail(Internal("failed to list nodes"));
  return nodes;
}

Status ControlServer::ApproveNode(const CallContext& ctx, const std::string& nodeID) {
  auto mesh = getMeshID(ctx);
  if (!mesh) return Fail(mesh.error());
  if (auto st = admin_.ApproveNode({adminActor(ctx), ClientAddr(ctx)}, *mesh, nodeID); !st) {
    // Only ErrNodeNotFound is reported as not found; every other failure becomes internal.
    if (st.error().Is(ErrNodeNotFound)) return Fail(rpc::Status(Code::kNotFound, "node not found"));
    return Fail(Internal("failed to approve node"));
  }
  return {};
}

Status ControlServer::SetACLPolicy(const CallContext&) const {
  return Fail(rpc::Status(Code::kUnimplemented, "set the policy document via PUT /api/v1/mesh/acl"));
}

std::pair<std::vector<NodeModel>, Error> DeleteStaleEphemeralNodes(db::Db& db, Time now) {
  // Lists nodes idle since before now minus kEphemeralIdle, then deletes them one by one with the
  // same cutoff. A node counts as removed only when its delete affected a row. On the first error,
  // the nodes removed so far are returned together with that error.
  Time cutoff = now.Add(-kEphemeralIdle);
  std::vector<NodeModel> removed;
  auto stale = nodestore::StaleEphemeral(db, cutoff);
  if (!stale) return {removed, stale.error()};
  for (const auto& n : *stale) {
    auto d = nodestore::DeleteStaleEphemeral(db, n.ID, cutoff);
    if (!d) return {removed, d.error()};
    if (*d > 0) removed.push_back(n);
  }
  return {removed, Error()};
}

std::pair<int, Error> ControlServer::sweepEphemeralNodes(Time now) {
  auto [removed, err] = DeleteStaleEphemeralNodes(*db_, now);
  // Every node actually removed gets an audit event and a removal notification, including nodes
  // removed before an error stopped the sweep.
  for (const auto& n : removed) {
    AuditEvent ev;
    ev.MeshID = n.MeshID;
    ev.Action = "node.removed";
    ev.Actor = "ephemeral-janitor";
    ev.Detail = "ephemeral node " + n.ID + " (" + n.Hostname + ") idle for more than " + FormatDuration(kEphemeralIdle);
    ev.Success = true;
    audit_.Record(CallContext{}, ev);
    Publish(notifier::kNodeRemoved, n.ID);
  }
  return {static_cast<int>(removed.size()), err};
}

void ControlServer::EphemeralNodeJanitorRound() {
  auto [n, err] = sweepEphemeralNodes(Time::Now());
  // A clean round that removed nothing logs nothing.
  if (!err.ok())
    Logf("Failed to sweep ephemeral nodes: {}", err.message());
  else if (n > 0)
    Logf("Removed {} idle ephemeral node(s)", n);
}

}  // namespace korvel::server
