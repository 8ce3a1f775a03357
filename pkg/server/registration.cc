// Node registration over the control protocol: first registrations with a
// pre-auth key, repeat registrations of a known node key, and nodes that
// come back from the same machine under a new key.
#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/keys.h"
#include "pkg/db/record.h"
#include "pkg/server/control.h"
#include "pkg/server/node_store.h"
#include "pkg/server/noderoutes.h"
#include "pkg/server/policy.h"

namespace korvel::server {

using rpc::Code;

namespace {
Error Internal(const std::string& msg) { return rpc::Status(Code::kInternal, msg); }
}  // namespace

Registration ControlServer::registrationResponse(const NodeModel& node, const std::string& token) const {
  Registration r{node, token, {}};
  if (node.Approved && !KeyExpired(node, Time::Now())) r.relay = relayCredentials(node.PubKey, node.MeshID);
  return r;
}

Result<std::string> ControlServer::issueSessionToken(const std::string& nodeID) {
  std::string token = AuthService::GeneratePreAuthKey();
  auto n = nodestore::SetSessionTokenHash(*db_, nodeID, HashSessionToken(token));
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
  auto n = nodestore::DeleteSupersededMobile(*db_, node, normalizedHostname(node.Hostname),
                                             now.Add(-std::chrono::minutes(30)));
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
  auto old = nodestore::ByMachineKey(*db_, grant.User.MeshID, machineKey, req.nodeKey);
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
  NodeModel next = *old;
  next.ID = next.PubKey = req.nodeKey;
  next.MachineKey = machineKey;
  next.Hostname = hostname;
  next.OS = req.os;
  next.LastSeen = now;
  next.Ephemeral = grant.Ephemeral;
  next.KeyExpiry = expiry;
  next.User = grant.User.ID;
  next.Tags = Join(grant.Tags, ",");
  next.AuthKeyID = grant.KeyID;
  next.Endpoints.clear();
  auto upd = nodestore::Rekey(*db_, old->ID, next);
  if (!upd) return Fail(Internal("failed to rotate node key"));
  auto fresh = nodestore::ByID(*db_, req.nodeKey);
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

  auto existing = nodestore::ByNodeKey(*db_, req.nodeKey);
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
    auto n = nodestore::UpdateRegistration(*db_, node);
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
  if (auto st = nodestore::Insert(*db_, node); !st)
    return Fail(Internal("failed to register node: " + st.error().message()));
  auto removeRow = [&] { (void)nodestore::DeleteByID(*db_, node.ID); };
  if (auto st = pruneSupersededMobileNodes(node, now); !st) {
    removeRow();
    return Fail(Internal("failed to prune stale mobile nodes: " + st.error().message()));
  }
  std::string unique = UniqueHostname(*db_, mesh, node.Hostname, node.ID);
  if (unique != node.Hostname) {
    auto upd = nodestore::SetHostname(*db_, mesh, node.ID, unique);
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

}  // namespace korvel::server
