/*
 * Builds the read-only views that the HTTP API and the console show about meshes, nodes and
 * pre-auth keys, all through a db::Querier. A mesh exists wherever some row names it. ListMeshes
 * and CountUsage gather those ids into a std::set from several tables and from accounts, and then
 * count per mesh or in total. DashboardStats counts nodes in one mesh and turns any failed count
 * into 0. The remaining functions are thin lookups by mesh.
 */
#include "pkg/server/mesh_queries.h"

#include <set>

#include <fmt/format.h>

#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/server/node_store.h"

namespace korvel::server::queries {

namespace {

// An account's mesh is its own id unless it names one.
Status AddAccountMeshes(db::Querier& q, std::set<std::string>& ids) {
  // Surrounding blanks are trimmed before the check, so a mesh_id of "  " falls back to the
  // account's own id.
  auto accounts = q.Query("SELECT \"id\", \"mesh_id\" FROM \"accounts\"");
  if (!accounts) return Fail(accounts.error());
  for (auto& r : *accounts) ids.insert(TrimSpace(r.Text(1)).empty() ? r.Text(0) : TrimSpace(r.Text(1)));
  return {};
}

}  // namespace

Result<std::vector<MeshSummary>> ListMeshes(db::Querier& q) {
  // "default" is seeded so it is listed even when no table mentions it.
  std::set<std::string> ids{"default"};
  for (const char* t : {"node_models", "pre_auth_keys", "mesh_settings", "acl_policy_models"}) {
    // Table names come only from the fixed list above; empty mesh ids are skipped so they never
    // become a mesh.
    auto rows = q.Query(fmt::format("SELECT DISTINCT \"mesh_id\" FROM \"{}\" WHERE \"mesh_id\" <> ''", t));
    if (!rows) return Fail(rows.error());
    for (auto& r : *rows) ids.insert(r.Text(0));
  }
  if (auto st = AddAccountMeshes(q, ids); !st) return Fail(st.error());
  // The std::set already keeps ids sorted, so the result is "default" followed by the rest in byte
  // order.
  std::vector<std::string> order{"default"};
  for (auto& id : ids)
    if (id != "default") order.push_back(id);
  std::vector<MeshSummary> out;
  out.reserve(order.size());
  for (auto& id : order) {
    // Three counts are run per mesh, so meshes {default, a} cost six queries, and any single
    // failure aborts the whole list.
    auto nodes = q.QueryInt("SELECT COUNT(*) FROM \"node_models\" WHERE \"mesh_id\" = ?", {id});
    if (!nodes) return Fail(nodes.error());
    auto pending =
        q.QueryInt("SELECT COUNT(*) FROM \"node_models\" WHERE \"mesh_id\" = ? AND \"approved\" = ?", {id, false});
    if (!pending) return Fail(pending.error());
    auto keys = q.QueryInt("SELECT COUNT(*) FROM \"pre_auth_keys\" WHERE \"mesh_id\" = ?", {id});
    if (!keys) return Fail(keys.error());
    out.push_back({id, *nodes, *pending, *keys});
  }
  return out;
}

const Sentinel ErrNodeCount("count nodes");

Result<Usage> CountUsage(db::Querier& q) {
  auto nodes = q.QueryInt("SELECT COUNT(*) FROM \"node_models\"");
  // The cause is kept inside the tagged error, so callers can match ErrNodeCount and still see the
  // database message.
  if (!nodes) return Fail(Error::Tagged(ErrNodeCount, nodes.error().message(), nodes.error()));
  std::set<std::string> ids;
  // Unlike ListMeshes, this does not seed "default" or read settings and policies. A database with
  // no nodes, keys or accounts therefore reports 0 meshes.
  auto rows = q.Query(
      "SELECT DISTINCT \"mesh_id\" FROM \"pre_auth_keys\" WHERE \"mesh_id\" <> '' UNION SELECT DISTINCT \"mesh_id\" "
      "FROM \"node_models\" WHERE \"mesh_id\" <> ''");
  if (!rows) return Fail(rows.error());
  for (auto& r : *rows) ids.insert(r.Text(0));
  if (auto st = AddAccountMeshes(q, ids); !st) return Fail(st.error());
  return Usage{*nodes, static_cast<int64_t>(ids.size())};
}

MeshStats DashboardStats(db::Querier& q, const std::string& mesh, Time now) {
  // Prepends the mesh id so that it binds the leading "mesh_id = ?"; a failed count yields 0
  // instead of an error.
  auto count = [&](const std::string& where, db::Params p) -> int64_t {
    p.insert(p.begin(), mesh);
    auto n = q.QueryInt("SELECT COUNT(*) FROM \"node_models\" WHERE \"mesh_id\" = ?" + where, p);
    return n ? *n : 0;
  };
  MeshStats s;
  // Nodes with no expiry are never counted, and an expiry exactly equal to now already counts as
  // expired.
  s.expired = count(" AND \"key_expiry\" IS NOT NULL AND \"key_expiry\" <= ?", {now});
  // The comparison is strict, so with now at 12:00 a node last seen at 11:55 exactly is not
  // online, while one seen at 11:56 is.
  s.online = count(" AND \"last_seen\" > ?", {now.Add(-std::chrono::minutes(5))});
  s.pending = count(" AND \"approved\" = ?", {false});
  s.total = count("", {});
  auto users = q.QueryInt(
      "SELECT COUNT(DISTINCT \"user\") FROM \"node_models\" WHERE \"mesh_id\" = ? AND \"user\" <> ''", {mesh});
  s.users = users ? *users : 0;
  return s;
}

Result<std::vector<NodeModel>> NodesOf(db::Querier& q, const std::string& mesh) {
  return db::Find<NodeModel>(q, "\"mesh_id\" = ?", {mesh});
}

Result<NodeModel> NodeOf(db::Querier& q, const std::string& mesh, const std::string& id) {
  return nodestore::InMesh(q, mesh, id);
}

Result<std::vector<PreAuthKey>> PreAuthKeysOf(db::Querier& q, const std::string& mesh) {
  return db::Find<PreAuthKey>(q, "\"mesh_id\" = ?", {mesh});
}

}  // namespace korvel::server::queries
