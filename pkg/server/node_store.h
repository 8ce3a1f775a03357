// The SQL of node administration, in one place.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/db/db.h"

namespace korvel::server::nodestore {

// Each returns the number of rows changed (0: no such node in that mesh).
[[nodiscard]] Result<int64_t> Approve(db::Querier& q, const std::string& mesh, const std::string& id);
[[nodiscard]] Result<int64_t> Delete(db::Querier& q, const std::string& mesh, const std::string& id);
// Revokes a pre-auth key of the mesh named by identifier or key hash.
[[nodiscard]] Result<int64_t> RevokePreAuthKey(db::Querier& q, const std::string& mesh, const std::string& key);

}  // namespace korvel::server::nodestore
