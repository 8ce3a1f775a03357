/*
 * Authenticates control-protocol calls and resolves the calling node. authorize routes by method
 * name: RegisterNode passes with only the mesh id taken from metadata, and four admin methods need
 * a bearer admin key. Four node methods need a bearer session token whose hash matches a stored
 * node, whose id and mesh then fill the call context. authorizedNode later reloads that node and
 * rejects it when its key has expired or it still awaits approval; any other method is refused as
 * unknown.
 */
#include "pkg/server/control.h"

#include "pkg/base/crypto.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/server/adminkeys.h"
#include "pkg/server/policy.h"

namespace korvel::server {

using rpc::Code;

ControlServer::ControlServer(std::shared_ptr<db::Db> db, std::shared_ptr<ipam::IPAMAllocator> ipam,
                             std::shared_ptr<notifier::Notifier> notifier)
    : db_(db),
      audit_(db),
      metrics_(std::make_shared<Metrics>()),
      ipam_(std::move(ipam)),
      notifier_(notifier ? std::move(notifier) : std::make_shared<notifier::Notifier>()),
      auth_(db, PolicyTagOwners),
      events_(std::make_shared<Publisher>(notifier_)),
      admin_(db, events_) {}

std::string HashSessionToken(const std::string& token) { return Sha256Hex(token); }

Result<NodeModel> nodeBySessionToken(db::Querier& q, const std::string& token) {
  std::string hash = HashSessionToken(token);
  auto n = db::First<NodeModel>(q, "\"session_token_hash\" = ?", {hash});
  if (!n) return Fail(n.error());
  // The query already matched on the hash, and this constant-time comparison checks it once more
  // before the node is accepted.
  if (!ConstantTimeEqual(n->SessionTokenHash, hash)) return Fail(db::ErrNotFound);
  return n;
}

std::string bearerFrom(const CallContext& ctx) {
  for (const auto& v : ctx.authorization) {
    // Only values with text after a case-sensitive "Bearer " prefix count, and the first one wins;
    // a bare "Bearer " is skipped.
    if (v.size() > 7 && v.compare(0, 7, "Bearer ") == 0) return v.substr(7);
  }
  return {};
}

void withMeshID(CallContext& ctx) {
  // Only the first mesh-id metadata value counts, and an empty one leaves meshID as it was.
  if (!ctx.meshIDMetadata.empty() && !ctx.meshIDMetadata.front().empty()) ctx.meshID = ctx.meshIDMetadata.front();
}

Result<std::string> getMeshID(const CallContext& ctx) {
  if (ctx.meshID.empty()) return Fail(rpc::Status(Code::kUnauthenticated, "mesh_id missing"));
  return ctx.meshID;
}

// Admin calls without a key ID are attributed to the actor name "admin".
std::string adminActor(const CallContext& ctx) { return ctx.adminKeyID.empty() ? "admin" : ctx.adminKeyID; }

const Sentinel ErrPendingApproval("pending approval");
const Sentinel ErrNodeKeyExpired("node key expired");

Error PendingApproval() { return rpc::Status(Code::kPermissionDenied, "pending approval", ErrPendingApproval); }
Error NodeKeyExpired() { return rpc::Status(Code::kUnauthenticated, "node key expired", ErrNodeKeyExpired); }

bool IsPendingApproval(const Error& e) {
  if (e.ok()) return false;
  if (e.Is(ErrPendingApproval)) return true;
  // Besides the sentinel, a permission-denied error whose message contains the phrase also
  // matches, so a status that carries only the code and text is still recognised.
  return rpc::CodeOf(e) == Code::kPermissionDenied && e.message().find("pending approval") != std::string::npos;
}

bool IsNodeKeyExpired(const Error& e) {
  if (e.ok()) return false;
  if (e.Is(ErrNodeKeyExpired)) return true;
  return rpc::CodeOf(e) == Code::kUnauthenticated && e.message().find("node key expired") != std::string::npos;
}

// A node without an expiry never expires. With one, it has expired at exactly that instant,
// because now is then no longer before it.
bool KeyExpired(const NodeModel& n, Time now) { return n.KeyExpiry && !(now < *n.KeyExpiry); }

Status ControlServer::authorize(CallContext& ctx, const std::string& m) const {
  static const std::string reg = std::string(kServicePrefix) + "RegisterNode";
  if (m == reg) {
    withMeshID(ctx);
    return {};
  }
  if (HasPrefix(m, kServicePrefix)) {
    std::string name = m.substr(std::char_traits<char>::length(kServicePrefix));
    if (name == "CreatePreAuthKey" || name == "ListNodes" || name == "ApproveNode" || name == "SetACLPolicy") {
      auto key = LookupAdminKey(*db_, bearerFrom(ctx));
      // A lookup error becomes internal, while an empty result means no key matched and the call
      // is unauthenticated.
      if (!key) {
        // A database outage is not a wrong key: telling the caller so would
        // send an operator to rotate a key that is fine.
        Logf("admin key lookup failed: {}", key.error().message());
        return Fail(rpc::Status(Code::kInternal, "database error"));
      }
      if (!*key) return Fail(rpc::Status(Code::kUnauthenticated, "admin key required"));
      withMeshID(ctx);
      ctx.adminKeyID = **key;
      return {};
    }
    if (name == "GetNetmap" || name == "UpdateEndpoints" || name == "Heartbeat" || name == "StreamNetmap") {
      std::string token = bearerFrom(ctx);
      if (token.empty()) return Fail(rpc::Status(Code::kUnauthenticated, "session token required"));
      auto node = nodeBySessionToken(*db_, token);
      if (!node) {
        if (!db::IsNotFound(node.error())) {
          Logf("session token lookup failed: {}", node.error().message());
          return Fail(rpc::Status(Code::kInternal, "database error"));
        }
        return Fail(rpc::Status(Code::kUnauthenticated, "invalid session token"));
      }
      // For node methods the mesh comes from the node row, not from request metadata.
      ctx.nodeID = node->ID;
      ctx.meshID = node->MeshID;
      return {};
    }
  }
  return Fail(rpc::Status(Code::kUnauthenticated, "unknown method"));
}

Result<NodeModel> ControlServer::lookupNode(const std::string& id) const {
  if (id.empty()) return Fail(rpc::Status(Code::kInvalidArgument, "node_id required"));
  auto n = db::First<NodeModel>(*db_, "\"id\" = ?", {id});
  if (!n) {
    if (db::IsNotFound(n.error())) return Fail(rpc::Status(Code::kNotFound, "node not found"));
    return Fail(Error::WithCause("failed to load node", rpc::Status(Code::kInternal, "failed to load node")));
  }
  return n;
}

Result<NodeModel> ControlServer::authorizedNode(const CallContext& ctx) const {
  if (ctx.nodeID.empty()) return Fail(rpc::Status(Code::kUnauthenticated, "session token required"));
  auto n = lookupNode(ctx.nodeID);
  if (!n) return n;
  // Expiry is checked before approval, so an unapproved node with an expired key reports node key
  // expired.
  if (KeyExpired(*n, Time::Now())) return Fail(NodeKeyExpired());
  if (!n->Approved) return Fail(PendingApproval());
  return n;
}

}  // namespace korvel::server
