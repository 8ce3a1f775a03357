// The SQL of node administration, in one place.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/db/db.h"
#include "pkg/server/models.h"

namespace korvel::server::nodestore {

// Each returns the number of rows changed (0: no such node in that mesh).
[[nodiscard]] Result<int64_t> Approve(db::Querier& q, const std::string& mesh, const std::string& id);
[[nodiscard]] Result<int64_t> Delete(db::Querier& q, const std::string& mesh, const std::string& id);
// Revokes a pre-auth key of the mesh named by identifier or key hash.
[[nodiscard]] Result<int64_t> RevokePreAuthKey(db::Querier& q, const std::string& mesh, const std::string& key);

// Registration and upkeep. Updates return the number of rows changed.
[[nodiscard]] Result<NodeModel> ByID(db::Querier& q, const std::string& id);
[[nodiscard]] Result<NodeModel> InMesh(db::Querier& q, const std::string& mesh, const std::string& id);
[[nodiscard]] Result<NodeModel> ByNodeKey(db::Querier& q, const std::string& nodeKey);
// Another node of the mesh registered from the same machine.
[[nodiscard]] Result<NodeModel> ByMachineKey(db::Querier& q, const std::string& mesh, const std::string& machineKey,
                                             const std::string& otherThanNodeKey);
// Announces ByMachineKey with the same arguments later in q's transaction.
void PrefetchByMachineKey(db::Querier& q, const std::string& mesh, const std::string& machineKey,
                          const std::string& otherThanNodeKey);
// Announces HostnameTaken with the same arguments later in q's transaction.
void PrefetchHostnameTaken(db::Querier& q, const std::string& mesh, const std::string& hostname,
                           const std::string& otherThanID);
[[nodiscard]] Result<bool> HostnameTaken(db::Querier& q, const std::string& mesh, const std::string& hostname,
                                         const std::string& otherThanID);
[[nodiscard]] Status Insert(db::Querier& q, NodeModel& n);  // stamps its times
// Inserts n with its address unless another node of the mesh holds that
// address (false then, and nothing written).
[[nodiscard]] Result<bool> InsertUnlessAddressTaken(db::Querier& q, NodeModel& n);
// The fields a repeat registration sets; never re-creates a deleted node.
[[nodiscard]] Result<int64_t> UpdateRegistration(db::Querier& q, const NodeModel& n);
// A node that registers under a new node key keeps its row: id and key
// change to the new key with the fields registration sets.
[[nodiscard]] Result<int64_t> Rekey(db::Querier& q, const std::string& oldID, const NodeModel& n);
// Only within the mesh named: the node may have left it since it was read.
[[nodiscard]] Result<int64_t> SetHostname(db::Querier& q, const std::string& mesh, const std::string& id,
                                          const std::string& hostname);
[[nodiscard]] Result<int64_t> SetEndpoints(db::Querier& q, const std::string& id, const std::string& endpoints);
[[nodiscard]] Result<int64_t> Touch(db::Querier& q, const std::string& id, Time now);
// last_seen of a node still waiting for approval (approval meanwhile wins).
[[nodiscard]] Result<int64_t> TouchPending(db::Querier& q, const std::string& id, Time now);
[[nodiscard]] Result<int64_t> DeleteByID(db::Querier& q, const std::string& id);
// Other registrations of the same user and key from a mobile device: its
// placeholder "localhost" rows, and rows under its hostname idle since before.
[[nodiscard]] Result<int64_t> DeleteSupersededMobile(db::Querier& q, const NodeModel& n,
                                                     const std::string& normalizedHostname, Time idleBefore);
[[nodiscard]] Result<std::vector<NodeModel>> StaleEphemeral(db::Querier& q, Time idleBefore);
// Deletes it only if it is still ephemeral and idle since before.
[[nodiscard]] Result<int64_t> DeleteStaleEphemeral(db::Querier& q, const std::string& id, Time idleBefore);

}  // namespace korvel::server::nodestore
