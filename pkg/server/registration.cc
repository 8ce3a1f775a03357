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

// On PostgreSQL a new node's row travels with its audit record and the
// COMMIT, one round trip instead of two. Whether its address (or its key) was
// still free is then only known at the COMMIT: when another instance took it
// meanwhile, the COMMIT fails with this, and the transaction runs once more,
// writing the row at once and moving on past every address taken by then.
// (Running it again the same way would not do: instances registering into
// one mesh at the same moment all walk the same lowest free addresses, and
// the loser would lose again.) Within one process the allocator's holds keep
// registrations apart, so this is a race between instances.
const Sentinel ErrRowRaced("the node's row could not be written");
}  // namespace

// The relay decision is read before the registration's first write, so that
// its policy read can travel with the mesh settings' (a write in between
// would send it again).
void ControlServer::relayIn(db::Querier& q, const NodeModel& node, Time now, RegistrationOutcome& out) const {
  if (node.Approved && !KeyExpired(node, now)) out.relay = relayCredentials(q, node.PubKey, node.MeshID);
  out.relayKnown = true;
}

void ControlServer::prefetchFor(db::Querier& q, const std::string& mesh, const std::string& hostname,
                                const std::string& nodeID) const {
  if (!relaySecret_.empty()) PrefetchPolicy(q, mesh);
  if (std::string name = TrimSpace(hostname); !name.empty()) nodestore::PrefetchHostnameTaken(q, mesh, name, nodeID);
}

void ControlServer::newSessionToken(NodeModel& node, RegistrationOutcome& out) {
  out.token = AuthService::GeneratePreAuthKey();
  node.SessionTokenHash = HashSessionToken(out.token);
}

Status ControlServer::authorizeReregistration(db::Querier& q, const NodeModel& node, const std::string& key,
                                              bool spend) const {
  if (key.empty()) return Fail(rpc::Status(Code::kUnauthenticated, "pre-auth key required"));
  if (node.AuthKeyID.size() == 16 && node.AuthKeyID == AuthService::HashKey(key).substr(0, 16)) {
    auto k = db::First<PreAuthKey>(q, "\"id\" = ?", {node.AuthKeyID});
    if (k) {
      if (k->Revoked)
        return Fail(
            rpc::Status(Code::kPermissionDenied, "the pre-auth key this device was admitted with has been revoked"));
      return {};
    }
    if (db::IsNotFound(k.error())) return {};
    return Fail(Internal("database error"));
  }
  auto g = auth_.ValidatePreAuthKeyGrant(q, key, spend);
  if (!g) return Fail(g.error());
  if (g->User.MeshID != node.MeshID)
    return Fail(rpc::Status(Code::kPermissionDenied, "key belongs to a different mesh"));
  return {};
}

Status ControlServer::pruneSupersededMobileNodes(db::Querier& q, const NodeModel& node, Time now,
                                                 RegistrationOutcome& out) {
  if (!isMobileRegistration(node.Hostname, node.OS) || node.User.empty() || node.AuthKeyID.empty()) return {};
  auto n =
      nodestore::DeleteSupersededMobile(q, node, normalizedHostname(node.Hostname), now.Add(-std::chrono::minutes(30)));
  if (!n) return Fail(n.error());
  if (*n > 0) out.events.emplace_back(notifier::kNodeRemoved, node.ID);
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

Result<bool> ControlServer::reattachNodeByMachineKey(db::Querier& q, const CallContext& ctx, const RegisterRequest& req,
                                                     const std::string& machineKey, const PreAuthGrant& grant,
                                                     const std::vector<routes::Prefix>& advertised,
                                                     const MeshSettings& settings, Time now, RegistrationOutcome& out) {
  auto old = nodestore::ByMachineKey(q, grant.User.MeshID, machineKey, req.nodeKey);
  if (!old) {
    if (db::IsNotFound(old.error())) return false;
    return Fail(Internal("failed to load node by machine key"));
  }
  if (old->AuthKeyID.empty() || old->AuthKeyID != grant.KeyID) {
    AuditEvent ev;
    ev.MeshID = grant.User.MeshID;
    ev.Action = "node.registered";
    ev.Actor = req.nodeKey;
    ev.Detail = "machine-key reattach refused: not the key this node was admitted with";
    ev.Success = false;
    // Kept whatever becomes of the registration: the refusal happened.
    out.refusals.push_back(ev);
    if (auto st = AuditLog::RecordIn(q, ctx, ev); !st) return Fail(Internal("failed to record audit event"));
    return false;
  }
  std::string hostname = old->Hostname;
  if (!req.hostname.empty()) hostname = UniqueHostname(q, old->MeshID, req.hostname, old->ID);
  if (auto st = applyAdvertisedRoutes(q, ctx, *old, advertised); !st)
    return Fail(Internal("failed to record audit event"));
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
  newSessionToken(next, out);
  auto upd = nodestore::Rekey(q, old->ID, next);
  if (!upd) return Fail(Internal("failed to rotate node key"));
  auto fresh = nodestore::ByID(q, req.nodeKey);
  if (!fresh) return Fail(Internal("failed to reload rotated node"));
  out.node = *fresh;
  return true;
}

Status ControlServer::repeatIn(db::Querier& q, const CallContext& ctx, NodeModel node, const RegisterRequest& req,
                               const std::vector<routes::Prefix>& advertised, const std::string& machineKey, Time now,
                               RegistrationOutcome& out) {
  prefetchFor(q, node.MeshID, req.hostname, node.ID);
  auto settings = LoadMeshSettings(q, node.MeshID);
  if (!settings) return Fail(Internal("failed to load mesh settings"));
  node.KeyExpiry = NodeKeyExpiry(*settings, now);
  node.LastSeen = now;
  relayIn(q, node, now, out);
  if (!req.hostname.empty()) node.Hostname = UniqueHostname(q, node.MeshID, req.hostname, node.ID);
  if (!req.os.empty()) node.OS = req.os;
  if (!req.osVersion.empty()) node.OSVersion = req.osVersion;
  if (!machineKey.empty()) node.MachineKey = machineKey;
  if (node.IPAddress.empty()) {
    if (!ipam_) return Fail(Internal("failed to allocate IP: no address allocator"));
    auto ip = ipam_->AllocateIP(q, node.MeshID, node.PubKey, node.Hostname, &out.addressHold, /*unaddressed=*/true);
    if (!ip) return Fail(Internal("failed to allocate IP: " + ip.error().message()));
    node.IPAddress = *ip;
  }
  if (auto st = applyAdvertisedRoutes(q, ctx, node, advertised); !st)
    return Fail(Internal("failed to record audit event"));
  // Only what registration itself changes is written: writing back the
  // whole row read above would re-create a node that an administrator
  // deleted meanwhile, or undo an approval given meanwhile.
  newSessionToken(node, out);
  auto n = nodestore::UpdateRegistration(q, node);
  if (!n) return Fail(Internal("failed to update node"));
  if (*n == 0) return Fail(rpc::Status(Code::kNotFound, "node was deleted while it registered; register again"));
  return conclude(node, notifier::kNetmapUpdate, "repeat", out);
}

Status ControlServer::newIn(db::Querier& q, const CallContext& ctx, const PreAuthGrant& grant,
                            const RegisterRequest& req, const std::vector<routes::Prefix>& advertised,
                            const std::string& machineKey, Time now, RegistrationOutcome& out) {
  const std::string mesh = grant.User.MeshID;
  prefetchFor(q, mesh, req.hostname, req.nodeKey);
  if (!machineKey.empty()) nodestore::PrefetchByMachineKey(q, mesh, machineKey, req.nodeKey);
  // The held addresses travel with the mesh settings too. A device that
  // comes back from a known machine needs no new address, but that is the
  // rare case.
  if (ipam_) ipam_->ReadAhead(q, mesh, out.addressHold);
  auto settings = LoadMeshSettings(q, mesh);
  if (!settings) return Fail(Internal("failed to load mesh settings"));

  if (!machineKey.empty()) {
    auto re = reattachNodeByMachineKey(q, ctx, req, machineKey, grant, advertised, *settings, now, out);
    if (!re) return Fail(re.error());
    if (*re) {
      if (auto st = pruneSupersededMobileNodes(q, out.node, now, out); !st)
        return Fail(Internal("failed to prune stale mobile nodes: " + st.error().message()));
      return conclude(out.node, notifier::kNetmapUpdate, "reattached", out);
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
  node.Ephemeral = grant.Ephemeral;
  node.KeyExpiry = NodeKeyExpiry(*settings, now);
  node.User = grant.User.ID;
  node.Tags = Join(grant.Tags, ",");
  node.AuthKeyID = grant.KeyID;
  node.AdvertisedRoutes = routes::Join(advertised);
  relayIn(q, node, now, out);
  newSessionToken(node, out);
  // The row is written once, with its final name and its address: pruning
  // first frees the names of the rows it removes, and the insert itself
  // tells whether the address is still free (the node's own row is not there
  // yet, so neither step has to leave it out).
  if (auto st = pruneSupersededMobileNodes(q, node, now, out); !st)
    return Fail(Internal("failed to prune stale mobile nodes: " + st.error().message()));
  node.Hostname = UniqueHostname(q, mesh, node.Hostname, node.ID);
  if (!ipam_) return Fail(Internal("failed to allocate IP: no address allocator"));
  std::optional<Error> insertFailed;
  auto ip = ipam_->AllocateWith(q, mesh, &out.addressHold, [&](const std::string& addr) -> Result<bool> {
    node.IPAddress = addr;
    if (q.driver() == db::Driver::kPostgres && q.InTransaction() && !out.rowRaced) {
      if (auto st = db::InsertLater(q, node, Error(ErrRowRaced)); !st) {
        insertFailed = st.error();
        return Fail(st.error());
      }
      return true;
    }
    auto inserted = nodestore::InsertUnlessAddressTaken(q, node);
    if (!inserted) insertFailed = inserted.error();
    return inserted;
  });
  if (insertFailed) return Fail(Internal("failed to register node: " + insertFailed->message()));
  if (!ip) return Fail(Internal("failed to allocate IP: " + ip.error().message()));
  node.IPAddress = *ip;
  AuditEvent ev;
  ev.MeshID = mesh;
  ev.Action = "node.registered";
  ev.Actor = req.nodeKey;
  ev.Detail = fmt::format("hostname={} ip={} user={} approved={} ephemeral={}", node.Hostname, node.IPAddress,
                          node.User, node.Approved, node.Ephemeral);
  ev.Success = true;
  const Error auditFailed = Internal("failed to record audit event");
  if (auto st = AuditLog::RecordLater(q, ctx, ev, auditFailed); !st) return Fail(auditFailed);
  return conclude(node, notifier::kNodeAdded, "new", out);
}

// The last steps of every successful path: the event to publish after the
// commit and the outcome to count (the session token was written with the
// node's row).
Status ControlServer::conclude(const NodeModel& node, const char* event, const char* metric, RegistrationOutcome& out) {
  out.events.emplace_back(event, node.ID);
  out.node = node;
  out.metric = metric;
  return {};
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

  // Usually one transaction reads the node, checks the key and writes
  // everything: a node is never left without its address, audit record or
  // session token (not even by a crash), and the registration costs one
  // commit, shared with concurrent ones on SQLite.
  RegistrationOutcome out;
  // Every attempt starts from nothing of an attempt rolled back; one whose
  // new row lost a race at the COMMIT runs once more (see ErrRowRaced).
  auto tx = [&](const std::function<Status(db::Querier&)>& body) {
    bool raced = false;
    std::string cause;
    auto attempt = [&](db::Querier& q) {
      out = RegistrationOutcome{};
      out.rowRaced = raced;
      out.rowRaceCause = cause;
      Status done = body(q);
      if (done && !out.relayKnown) relayIn(q, out.node, now, out);
      return done;
    };
    Status done = db_->Tx(attempt);
    if (done || !done.error().Is(ErrRowRaced)) return done;
    raced = true;
    cause = done.error().cause() ? done.error().cause()->message() : done.error().message();
    return db_->Tx(attempt);
  };
  Status st = tx([&](db::Querier& q) { return registerIn(q, ctx, req, *advertised, machineKey, now, out); });
  if (st || !st.error().Is(ErrKeyWouldBeSpent)) return finishRegistration(ctx, req, std::move(st), out);

  // A single-use key is redeemed on its own first, so that it stays spent
  // whatever happens after; the rest is the same transaction.
  out = RegistrationOutcome{};
  std::function<Status(db::Querier&)> work;
  std::optional<PreAuthGrant> grant;
  auto existing = nodestore::ByNodeKey(*db_, req.nodeKey);
  if (existing) {
    if (auto a = authorizeReregistration(*db_, *existing, req.authKey); !a) {
      Rejected(ctx, existing->MeshID, req.nodeKey, "re-registration without a valid pre-auth key");
      return Fail(a.error());
    }
    work = [&](db::Querier& q) { return repeatIn(q, ctx, *existing, req, *advertised, machineKey, now, out); };
  } else {
    auto g = auth_.ValidatePreAuthKeyGrant(req.authKey);
    if (!g) {
      Rejected(ctx, "", req.nodeKey, "invalid pre-auth key");
      return Fail(g.error());
    }
    grant = std::move(*g);
    work = [&](db::Querier& q) { return newIn(q, ctx, *grant, req, *advertised, machineKey, now, out); };
  }
  st = tx(work);
  return finishRegistration(ctx, req, std::move(st), out);
}

Status ControlServer::registerIn(db::Querier& q, const CallContext& ctx, const RegisterRequest& req,
                                 const std::vector<routes::Prefix>& advertised, const std::string& machineKey, Time now,
                                 RegistrationOutcome& out) {
  // Any failure to read the node (not only its absence) leads to the new
  // node path, as it always has. The key's lookup travels with it.
  auth_.PrefetchGrant(q, req.authKey);
  auto existing = nodestore::ByNodeKey(q, req.nodeKey);
  if (existing && out.rowRaced) {
    // This key's new row lost at the COMMIT to the same key registered
    // meanwhile (another instance): the unique key decides, as it does for
    // two first registrations of one key anywhere. Taking the repeat path
    // now would end the session the winner was just given.
    return Fail(Internal("failed to register node: " + out.rowRaceCause));
  }
  if (existing) {
    if (auto a = authorizeReregistration(q, *existing, req.authKey, /*spend=*/false); !a) {
      if (!a.error().Is(ErrKeyWouldBeSpent))
        out.rejected = {existing->MeshID, "re-registration without a valid pre-auth key"};
      return a;
    }
    return repeatIn(q, ctx, *existing, req, advertised, machineKey, now, out);
  }
  auto g = auth_.ValidatePreAuthKeyGrant(q, req.authKey, /*spend=*/false);
  if (!g) {
    if (!g.error().Is(ErrKeyWouldBeSpent)) out.rejected = {"", "invalid pre-auth key"};
    return Fail(g.error());
  }
  return newIn(q, ctx, *g, req, advertised, machineKey, now, out);
}

Result<Registration> ControlServer::finishRegistration(const CallContext& ctx, const RegisterRequest& req, Status st,
                                                       RegistrationOutcome& out) {
  // The address is visible to every reader now (or free again).
  out.addressHold.Release();
  if (!st) {
    // A refusal that happened stays on record.
    for (const auto& ev : out.refusals) audit_.Record(ctx, ev);
    if (out.rejected) Rejected(ctx, out.rejected->first, req.nodeKey, out.rejected->second);
    if (rpc::CodeOf(st.error()) == Code::kUnknown) {
      // The transaction itself could not begin or commit (the database is
      // down or full): the device is told no more than for any other
      // database failure, the log says what happened.
      Logf("Registration of node {} failed: {}", req.nodeKey, st.error().message());
      return Fail(Internal("database error"));
    }
    return Fail(st.error());
  }
  for (const auto& [type, payload] : out.events) Publish(type, payload);
  metrics_->RecordRegistration(out.metric);
  return Registration{out.node, out.token, out.relay};
}

}  // namespace korvel::server
