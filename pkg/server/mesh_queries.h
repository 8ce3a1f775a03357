// What the HTTP API and the console read about meshes, nodes and keys. The
// handlers parse, authorize, call these and answer; the SQL stays here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/db/db.h"
#include "pkg/server/models.h"

namespace korvel::server::queries {

struct MeshSummary {
  std::string meshID;
  int64_t nodes = 0, pending = 0, keys = 0;
};
// Every mesh anything refers to (nodes, keys, settings, policies, accounts),
// "default" first and always present, then by id.
[[nodiscard]] Result<std::vector<MeshSummary>> ListMeshes(db::Querier& q);

struct Usage {
  int64_t nodes = 0, meshes = 0;
};
// Nodes in total, and meshes that have keys, nodes or accounts. A failure
// of the node count matches ErrNodeCount.
extern const Sentinel ErrNodeCount;
[[nodiscard]] Result<Usage> CountUsage(db::Querier& q);

struct MeshStats {
  int64_t total = 0, online = 0, pending = 0, expired = 0, users = 0;
};
// Counts for the dashboard at now; a count that cannot be read is 0.
MeshStats DashboardStats(db::Querier& q, const std::string& mesh, Time now);

[[nodiscard]] Result<std::vector<NodeModel>> NodesOf(db::Querier& q, const std::string& mesh);
// db::ErrNotFound when the node is not in the mesh.
[[nodiscard]] Result<NodeModel> NodeOf(db::Querier& q, const std::string& mesh, const std::string& id);
[[nodiscard]] Result<std::vector<PreAuthKey>> PreAuthKeysOf(db::Querier& q, const std::string& mesh);

}  // namespace korvel::server::queries
