// Route changes on node records: advertised routes replaced at
// re-registration, approvals and rejections by administrators.
#pragma once

#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/routes/routes.h"
#include "pkg/server/audit.h"
#include "pkg/server/models.h"

namespace korvel::server {

std::vector<routes::Prefix> AdvertisedRouteList(const NodeModel& n);
std::vector<routes::Prefix> ApprovedRouteList(const NodeModel& n);

// Replaces n's advertised routes in memory (the caller saves the record) and
// drops approvals of routes no longer advertised, with an audit record
// written in the caller's transaction.
[[nodiscard]] Status applyAdvertisedRoutes(db::Querier& q, const CallContext& ctx, NodeModel& n,
                                           const std::vector<routes::Prefix>& advertised);

Result<NodeModel> ApproveRoutes(db::Db& db, const std::string& mesh, const std::string& nodeID,
                                const std::vector<std::string>& texts);
Result<NodeModel> RejectRoutes(db::Db& db, const std::string& mesh, const std::string& nodeID,
                               const std::vector<std::string>& texts);

}  // namespace korvel::server
