// The node lifecycle over the control protocol: registration, netmaps,
// upkeep and the ephemeral janitor. Wire conversion lives with the gRPC
// listener; everything here works on records.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/keys.h"
#include "pkg/db/record.h"
#include "pkg/relay/token.h"
#include "pkg/server/control.h"
#include "pkg/server/noderoutes.h"
#include "pkg/server/policy.h"

namespace korvel::server {

using rpc::Code;

namespace {
Error Internal(const std::string& msg) { return rpc::Status(Code::kInternal, msg); }
}  // namespace

void ControlServer::Publish(const char* type, const std::string& payload) const { events_->Publish(type, payload); }

std::string normalizedHostname(const std::string& h) { return ToLower(TrimSpace(h)); }

bool isMobileRegistration(const std::string& hostname, const std::string& os) {
  std::string o = ToLower(TrimSpace(os));
  if (o == "ios" || o == "android") return true;
  static const char* kNames[] = {"ipad", "iphone", "mobile", "android", "localhost", "korvel-ios"};
  std::string h = normalizedHostname(hostname);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return h == n; });
}

std::string UniqueHostname(db::Querier& q, const std::string& mesh, const std::string& wanted,
                           const std::string& nodeID) {
  std::string name = TrimSpace(wanted);
  if (name.empty()) return name;
  for (int i = 1; i <= 998; ++i) {
    std::string cand = i == 1 ? name : fmt::format("{}-{}", name, i);
    auto n =
        q.QueryInt("SELECT COUNT(*) FROM \"node_models\" WHERE \"mesh_id\" = ? AND \"hostname\" = ? AND \"id\" <> ?",
                   {mesh, cand, nodeID});
    if (!n || *n == 0) return cand;
  }
  return name + "-" + nodeID.substr(0, 8);
}

RelayCredentials ControlServer::relayCredentials(const std::string& nodeKey, const std::string& mesh) const {
  if (relaySecret_.empty()) return {"", RelayAccess::kUnavailable};
  auto p = LoadPolicy(*db_, mesh);
  if (!p) return {"", RelayAccess::kUnavailable};
  if (*p && (*p)->DisableRelay) return {"", RelayAccess::kRestrictedByPolicy};
  auto tok = relay::MintMembershipToken(relaySecret_, nodeKey, mesh, Time::Now());
  if (!tok) return {"", RelayAccess::kUnavailable};
  return {*tok, RelayAccess::kEnabled};
}

Registration ControlServer::registrationResponse(const NodeModel& node, const std::string& token) const {
  Registration r{node, token, {}};
  if (node.Approved && !KeyExpired(node, Time::Now())) r.relay = relayCredentials(node.PubKey, node.MeshID);
  return r;
}

Result<std::string> ControlServer::issueSessionToken(const std::string& nodeID) {
  std::string token = AuthService::GeneratePreAuthKey();
  auto n = db_->Exec("UPDATE \"node_models\" SET \"session_token_hash\" = ? WHERE \"id\" = ?",
                     {HashSessionToken(token), nodeID});
  if (!n) return Fail(n.error());
  return token;
}

Status ControlServer::authorizeReregistration(const NodeModel& node, const std::string& key) const {
  if (key.empty()) return Fail(rpc::Status(Code::kUnauthenticated, "pre-auth key required"));
  if (node.AuthKeyID.size() == 16 && node.AuthKeyID == AuthService::HashKey(key).substr(0, 16)) {
    auto k = db::First<PreAuthKey>(*db_, "\"id\" = ?", {node.AuthKeyID});
    if (k) {
      if (k->Revoked)
        return Fail(
            rpc::Status(Code::kPermissionDenied, "the pre-auth key this device was admitted with has been revoked"));
      return {};
    }
    if (db::IsNotFound(k.error())) return {};
    return Fail(Internal("database error"));
  }
  auto g = auth_.ValidatePreAuthKeyGrant(key);
  if (!g) return Fail(g.error());
  if (g->User.MeshID != node.MeshID)
    return Fail(rpc::Status(Code::kPermissionDenied, "key belongs to a different mesh"));
  return {};
}

Status ControlServer::pruneSupersededMobileNodes(const NodeModel& node, Time now) {
  if (!isMobileRegistration(node.Hostname, node.OS) || node.User.empty() || node.AuthKeyID.empty()) return {};
  auto n = db_->Exec(
      "DELETE FROM \"node_models\" WHERE \"mesh_id\" = ? AND \"user\" = ? AND \"auth_key_id\" = ? AND \"id\" <> ? AND "
      "(LOWER(\"hostname\") = 'localhost' OR (LOWER(\"hostname\") = ? AND \"last_seen\" < ?))",
      {node.MeshID, node.User, node.AuthKeyID, node.ID, normalizedHostname(node.Hostname),
       now.Add(-std::chrono::minutes(30))});
  if (!n) return Fail(n.error());
  if (*n > 0) Publish(notifier::kNodeRemoved, node.ID);
  return {};
}

void ControlServer::Rejected(const CallContext& ctx, const std::string& mesh, const std::string& nodeKey,
                             const std::string& detail) {
  AuditEvent ev;
  ev.MeshID = mesh;
  ev.Action = "node.rejected";
  ev.Actor = nodeKey;
  ev.Detail = detail;
  ev.Success = false;
  audit_.Record(ctx, ev);
  metrics_->RecordRegistration("rejected");
}

Result<std::optional<Registration>> ControlServer::reattachNodeByMachineKey(
    const CallContext& ctx, const RegisterRequest& req, const std::string& machineKey, const PreAuthGrant& grant,
    const std::vector<routes::Prefix>& advertised, const MeshSettings& settings, Time now) {
  auto old = db::First<NodeModel>(*db_, "\"mesh_id\" = ? AND \"machine_key\" = ? AND \"pub_key\" <> ?",
                                  {grant.User.MeshID, machineKey, req.nodeKey});
  if (!old) {
    if (db::IsNotFound(old.error())) return std::optional<Registration>();
    return Fail(Internal("failed to load node by machine key"));
  }
  if (old->AuthKeyID.empty() || old->AuthKeyID != grant.KeyID) {
    AuditEvent ev;
    ev.MeshID = grant.User.MeshID;
    ev.Action = "node.registered";
    ev.Actor = req.nodeKey;
    ev.Detail = "machine-key reattach refused: not the key this node was admitted with";
    ev.Success = false;
    audit_.Record(ctx, ev);
    return std::optional<Registration>();
  }
  std::string hostname = old->Hostname;
  if (!req.hostname.empty()) hostname = UniqueHostname(*db_, old->MeshID, req.hostname, old->ID);
  applyAdvertisedRoutes(ctx, audit_, *old, advertised);
  auto expiry = NodeKeyExpiry(settings, now);
  auto upd = db_->Exec(
      "UPDATE \"node_models\" SET \"id\" = ?, \"pub_key\" = ?, \"machine_key\" = ?, \"hostname\" = ?, \"os\" = ?, "
      "\"last_seen\" = ?, \"ephemeral\" = ?, \"key_expiry\" = ?, \"user\" = ?, \"tags\" = ?, \"auth_key_id\" = ?, "
      "\"endpoints\" = ?, \"advertised_routes\" = ?, \"approved_routes\" = ? WHERE \"id\" = ?",
      {req.nodeKey, req.nodeKey, machineKey, hostname, req.os, now, grant.Ephemeral, db::NullableTime(expiry),
       grant.User.ID, Join(grant.Tags, ","), grant.KeyID, std::string(), old->AdvertisedRoutes, old->ApprovedRoutes,
       old->ID});
  if (!upd) return Fail(Internal("failed to rotate node key"));
  auto fresh = db::First<NodeModel>(*db_, "\"id\" = ?", {req.nodeKey});
  if (!fresh) return Fail(Internal("failed to reload rotated node"));
  return std::optional<Registration>(Registration{*fresh, "", {}});
}

Result<Registration> ControlServer::RegisterNode(const CallContext& ctx, const RegisterRequest& req) {
  if (req.nodeKey.empty()) return Fail(rpc::Status(Code::kInvalidArgument, "node_key required"));
  if (!crypto::ParseBase64Key(req.nodeKey))
    return Fail(rpc::Status(Code::kInvalidArgument, "node_key must be a base64-encoded 32-byte public key"));
  auto advertised = routes::Validate(req.advertisedRoutes);
  if (!advertised)
    return Fail(rpc::Status(Code::kInvalidArgument, "advertised_routes: " + advertised.error().message()));
  const Time now = Time::Now();
  const std::string machineKey = TrimSpace(req.machineKey);

  auto existing = db::First<NodeModel>(*db_, "\"pub_key\" = ?", {req.nodeKey});
  if (existing) {
    NodeModel node = *existing;
    if (auto st = authorizeReregistration(node, req.authKey); !st) {
      Rejected(ctx, node.MeshID, req.nodeKey, "re-registration without a valid pre-auth key");
      return Fail(st.error());
    }
    auto settings = LoadMeshSettings(*db_, node.MeshID);
    if (!settings) return Fail(Internal("failed to load mesh settings"));
    node.KeyExpiry = NodeKeyExpiry(*settings, now);
    node.LastSeen = now;
    if (!req.hostname.empty()) node.Hostname = UniqueHostname(*db_, node.MeshID, req.hostname, node.ID);
    if (!req.os.empty()) node.OS = req.os;
    if (!req.osVersion.empty()) node.OSVersion = req.osVersion;
    if (!machineKey.empty()) node.MachineKey = machineKey;
    if (node.IPAddress.empty()) {
      if (!ipam_) return Fail(Internal("failed to allocate IP: no address allocator"));
      auto ip = ipam_->AllocateIP(node.MeshID, node.PubKey, node.Hostname);
      if (!ip) return Fail(Internal("failed to allocate IP: " + ip.error().message()));
      node.IPAddress = *ip;
    }
    applyAdvertisedRoutes(ctx, audit_, node, *advertised);
    // Only what registration itself changes is written: writing back the
    // whole row read above would re-create a node that an administrator
    // deleted meanwhile, or undo an approval given meanwhile.
    auto n = db_->Exec(
        "UPDATE \"node_models\" SET \"key_expiry\" = ?, \"last_seen\" = ?, \"hostname\" = ?, \"os\" = ?, "
        "\"os_version\" = ?, \"machine_key\" = ?, \"ip_address\" = ?, \"advertised_routes\" = ?, "
        "\"approved_routes\" = ? WHERE \"id\" = ?",
        {db::NullableTime(node.KeyExpiry), node.LastSeen, node.Hostname, node.OS, node.OSVersion, node.MachineKey,
         node.IPAddress, node.AdvertisedRoutes, node.ApprovedRoutes, node.ID});
    if (!n) return Fail(Internal("failed to update node"));
    if (*n == 0) return Fail(rpc::Status(Code::kNotFound, "node was deleted while it registered; register again"));
    Publish(notifier::kNetmapUpdate, node.ID);
    auto token = issueSessionToken(node.ID);
    if (!token) return Fail(Internal("failed to issue session token"));
    metrics_->RecordRegistration("repeat");
    return registrationResponse(node, *token);
  }

  auto grant = auth_.ValidatePreAuthKeyGrant(req.authKey);
  if (!grant) {
    Rejected(ctx, "", req.nodeKey, "invalid pre-auth key");
    return Fail(grant.error());
  }
  const std::string mesh = grant->User.MeshID;
  auto settings = LoadMeshSettings(*db_, mesh);
  if (!settings) return Fail(Internal("failed to load mesh settings"));

  if (!machineKey.empty()) {
    auto re = reattachNodeByMachineKey(ctx, req, machineKey, *grant, *advertised, *settings, now);
    if (!re) return Fail(re.error());
    if (*re) {
      NodeModel node = (*re)->node;
      if (auto st = pruneSupersededMobileNodes(node, now); !st)
        return Fail(Internal("failed to prune stale mobile nodes: " + st.error().message()));
      Publish(notifier::kNetmapUpdate, node.ID);
      auto token = issueSessionToken(node.ID);
      if (!token) return Fail(Internal("failed to issue session token"));
      metrics_->RecordRegistration("reattached");
      return registrationResponse(node, *token);
    }
  }

  NodeModel node;
  node.ID = node.PubKey = req.nodeKey;
  node.MeshID = mesh;
  node.MachineKey = machineKey;
  node.Hostname = req.hostname;
  node.OS = req.os;
  node.OSVersion = req.osVersion;
  node.Approved = !settings->RequireApproval;
  node.LastSeen = now;
  node.Ephemeral = grant->Ephemeral;
  node.KeyExpiry = NodeKeyExpiry(*settings, now);
  node.User = grant->User.ID;
  node.Tags = Join(grant->Tags, ",");
  node.AuthKeyID = grant->KeyID;
  node.AdvertisedRoutes = routes::Join(*advertised);
  if (auto st = db::Insert(*db_, node); !st) return Fail(Internal("failed to register node: " + st.error().message()));
  auto removeRow = [&] { (void)db_->Exec("DELETE FROM \"node_models\" WHERE \"id\" = ?", {node.ID}); };
  if (auto st = pruneSupersededMobileNodes(node, now); !st) {
    removeRow();
    return Fail(Internal("failed to prune stale mobile nodes: " + st.error().message()));
  }
  std::string unique = UniqueHostname(*db_, mesh, node.Hostname, node.ID);
  if (unique != node.Hostname) {
    auto upd = db_->Exec("UPDATE \"node_models\" SET \"hostname\" = ? WHERE \"id\" = ?", {unique, node.ID});
    if (!upd) {
      removeRow();
      return Fail(Internal("failed to settle hostname: " + upd.error().message()));
    }
    node.Hostname = unique;
  }
  if (!ipam_) {
    removeRow();
    return Fail(Internal("failed to allocate IP: no address allocator"));
  }
  auto ip = ipam_->AllocateIP(mesh, node.PubKey, node.Hostname);
  if (!ip) {
    removeRow();
    return Fail(Internal("failed to allocate IP: " + ip.error().message()));
  }
  node.IPAddress = *ip;
  AuditEvent ev;
  ev.MeshID = mesh;
  ev.Action = "node.registered";
  ev.Actor = req.nodeKey;
  ev.Detail = fmt::format("hostname={} ip={} user={} approved={} ephemeral={}", node.Hostname, node.IPAddress,
                          node.User, node.Approved, node.Ephemeral);
  ev.Success = true;
  audit_.Record(ctx, ev);
  Publish(notifier::kNodeAdded, node.ID);
  auto token = issueSessionToken(node.ID);
  if (!token) return Fail(Internal("failed to issue session token"));
  metrics_->RecordRegistration("new");
  return registrationResponse(node, *token);
}

Status ControlServer::UpdateEndpoints(const CallContext& ctx, const std::vector<std::string>& endpoints) {
  auto node = authorizedNode(ctx);
  if (!node) return Fail(node.error());
  auto n = db_->Exec("UPDATE \"node_models\" SET \"endpoints\" = ? WHERE \"id\" = ?", {Join(endpoints, ","), node->ID});
  if (!n) return Fail(Internal("failed to update endpoints"));
  Publish(notifier::kNetmapUpdate, node->ID);
  return {};
}

Result<RelayCredentials> ControlServer::Heartbeat(const CallContext& ctx) {
  auto node = authorizedNode(ctx);
  if (!node) {
    if (IsPendingApproval(node.error()))
      (void)db_->Exec("UPDATE \"node_models\" SET \"last_seen\" = ? WHERE \"id\" = ? AND \"approved\" = ?",
                      {Time::Now(), ctx.nodeID, false});
    return Fail(node.error());
  }
  auto n = db_->Exec("UPDATE \"node_models\" SET \"last_seen\" = ? WHERE \"id\" = ?", {Time::Now(), node->ID});
  if (!n) return Fail(Internal("failed to update heartbeat"));
  return relayCredentials(node->PubKey, node->MeshID);
}

Result<AuthService::Issued> ControlServer::CreatePreAuthKey(const CallContext& ctx, const CreateKeyRequest& req) {
  auto mesh = getMeshID(ctx);
  if (!mesh) return Fail(mesh.error());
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
  auto nodes = db::Find<NodeModel>(*db_, "\"mesh_id\" = ?", {*mesh});
  if (!nodes) return Fail(Internal("failed to list nodes"));
  return nodes;
}

Status ControlServer::ApproveNode(const CallContext& ctx, const std::string& nodeID) {
  auto mesh = getMeshID(ctx);
  if (!mesh) return Fail(mesh.error());
  if (auto st = admin_.ApproveNode({adminActor(ctx), ClientAddr(ctx)}, *mesh, nodeID); !st) {
    if (st.error().Is(ErrNodeNotFound)) return Fail(rpc::Status(Code::kNotFound, "node not found"));
    return Fail(Internal("failed to approve node"));
  }
  return {};
}

Status ControlServer::SetACLPolicy(const CallContext&) const {
  return Fail(rpc::Status(Code::kUnimplemented, "set the policy document via PUT /api/v1/mesh/acl"));
}

std::pair<std::vector<NodeModel>, Error> DeleteStaleEphemeralNodes(db::Db& db, Time now) {
  Time cutoff = now.Add(-kEphemeralIdle);
  std::vector<NodeModel> removed;
  auto stale = db::Find<NodeModel>(db, "\"ephemeral\" = ? AND \"last_seen\" < ?", {true, cutoff});
  if (!stale) return {removed, stale.error()};
  for (const auto& n : *stale) {
    auto d = db.Exec("DELETE FROM \"node_models\" WHERE \"id\" = ? AND \"ephemeral\" = ? AND \"last_seen\" < ?",
                     {n.ID, true, cutoff});
    if (!d) return {removed, d.error()};
    if (*d > 0) removed.push_back(n);
  }
  return {removed, Error()};
}

std::pair<int, Error> ControlServer::sweepEphemeralNodes(Time now) {
  auto [removed, err] = DeleteStaleEphemeralNodes(*db_, now);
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
  if (!err.ok())
    Logf("Failed to sweep ephemeral nodes: {}", err.message());
  else if (n > 0)
    Logf("Removed {} idle ephemeral node(s)", n);
}

}  // namespace korvel::server
