/*
 * Keeps one access-policy text per mesh in an ACLPolicyModel row matched on mesh_id. LoadPolicy
 * treats a missing row or blank text as no policy and parses anything else. SavePolicy parses
 * non-blank text and validates it against the mesh's nodes before it saves. PrefetchPolicy and
 * LoadPolicy share one query condition.
 */
#include "pkg/server/policy.h"

#include "pkg/base/strings.h"
#include "pkg/db/record.h"

namespace korvel::server {

namespace {
constexpr const char* kPolicyOfMesh = "\"mesh_id\" = ?";
}  // namespace

void PrefetchPolicy(db::Querier& q, const std::string& mesh) { db::PrefetchFirst<ACLPolicyModel>(q, kPolicyOfMesh, {mesh}); }

Result<std::optional<acl::Policy>> LoadPolicy(db::Querier& q, const std::string& mesh) {
  auto row = db::First<ACLPolicyModel>(q, kPolicyOfMesh, {mesh});
  if (!row) {
    // Only not-found means no policy; other database errors are passed up.
    if (db::IsNotFound(row.error())) return std::optional<acl::Policy>();
    return Fail(row.error());
  }
  if (TrimSpace(row->Policy).empty()) return std::optional<acl::Policy>();
  auto p = acl::ParsePolicy(row->Policy);
  if (!p) return Fail(p.error());
  return std::optional<acl::Policy>(std::move(*p));
}

Status SavePolicy(db::Db& db, const std::string& mesh, const std::string& text) {
  if (!TrimSpace(text).empty()) {
    auto p = acl::ParsePolicy(text);
    if (!p) return Fail(p.error());
    // Every node of the mesh is loaded so the policy is checked against the nodes as they stand.
    auto nodes = db::Find<NodeModel>(db, "\"mesh_id\" = ?", {mesh});
    if (!nodes) return Fail(nodes.error());
    auto infos = nodeInfos(*nodes);
    if (auto st = acl::ValidatePolicy(std::optional<acl::Policy>(*p), infos); !st) return st;
  }
  // The text is stored verbatim, blank included; LoadPolicy later reads blank text as no policy.
  ACLPolicyModel m{.MeshID = mesh, .Policy = text};
  return db::Save(db, m);
}

std::string RawPolicy(db::Querier& q, const std::string& mesh) {
  auto row = db::First<ACLPolicyModel>(q, "\"mesh_id\" = ?", {mesh});
  // Any read error, not only a missing row, yields an empty string.
  return row ? row->Policy : std::string();
}

std::vector<acl::NodeInfo> nodeInfos(const std::vector<NodeModel>& nodes) {
  std::vector<acl::NodeInfo> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(acl::MakeNodeInfo(n.PubKey, n.IPAddress, n.User, n.Tags));
  return out;
}

Result<std::optional<std::vector<std::string>>> PolicyTagOwners(db::Db& db, const std::string& mesh) {
  auto p = LoadPolicy(db, mesh);
  if (!p) return Fail(p.error());
  // nullopt means no policy, which differs from an empty list for a policy that names no tag
  // owners.
  if (!*p) return std::optional<std::vector<std::string>>();
  std::vector<std::string> tags;
  for (const auto& [tag, owners] : (*p)->TagOwners) tags.push_back(tag);
  return std::optional<std::vector<std::string>>(std::move(tags));
}

}  // namespace korvel::server
