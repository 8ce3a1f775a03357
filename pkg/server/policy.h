// Storage of a mesh's access policy and the compiler's view of nodes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/server/acl/acl.h"
#include "pkg/server/models.h"

namespace korvel::server {

// The mesh's parsed policy; nullopt when it has none (no row, blank text).
Result<std::optional<acl::Policy>> LoadPolicy(db::Querier& q, const std::string& mesh);
// Announces LoadPolicy(q, mesh) later in q's transaction (db::Querier::Prefetch).
void PrefetchPolicy(db::Querier& q, const std::string& mesh);
// Blank text removes the policy without checks; other text must parse and
// validate against every node of the mesh.
Status SavePolicy(db::Db& db, const std::string& mesh, const std::string& text);
// The stored text; empty when there is none or it cannot be read.
std::string RawPolicy(db::Querier& q, const std::string& mesh);
std::vector<acl::NodeInfo> nodeInfos(const std::vector<NodeModel>& nodes);
// The keys of the policy's tagOwners, for pre-auth key tag checks.
Result<std::optional<std::vector<std::string>>> PolicyTagOwners(db::Db& db, const std::string& mesh);

}  // namespace korvel::server
