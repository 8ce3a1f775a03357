/*
 * Runs each node and pre-auth-key statement through a db::Querier the caller supplies, so it joins
 * the caller's transaction. Updates and deletes return Exec's row count, and lookups return the
 * first matching NodeModel through db::First. Two statement texts are shared as constants between
 * a prefetch and the later query, so both send identical SQL with the same argument order. Some
 * calls are scoped to a mesh and others match on the node id alone.
 */
#include "pkg/server/node_store.h"

#include "pkg/base/time.h"
#include "pkg/db/record.h"

namespace korvel::server::nodestore {

// mesh_id in the WHERE clause means an id from another mesh changes zero rows.
Result<int64_t> Approve(db::Querier& q, const std::string& mesh, const std::string& id) {
  return q.Exec("UPDATE \"node_models\" SET \"approved\" = ? WHERE \"id\" = ? AND \"mesh_id\" = ?", {true, id, mesh});
}

Result<int64_t> Delete(db::Querier& q, const std::string& mesh, const std::string& id) {
  return q.Exec("DELETE FROM \"node_models\" WHERE \"id\" = ? AND \"mesh_id\" = ?", {id, mesh});
}

// One argument matches either the id or the key_hash column. The statement sets used, revoked and
// an expiration at the Unix epoch, so the key reads as spent on all three columns at once.
Result<int64_t> RevokePreAuthKey(db::Querier& q, const std::string& mesh, const std::string& key) {
  return q.Exec(
      "UPDATE \"pre_auth_keys\" SET \"used\" = ?, \"revoked\" = ?, \"expiration\" = ? WHERE (\"id\" = ? OR "
      "\"key_hash\" = ?) AND \"mesh_id\" = ?",
      {true, true, Time::FromUnix(0), key, key, mesh});
}

// Unlike InMesh, this lookup is not limited to one mesh.
Result<NodeModel> ByID(db::Querier& q, const std::string& id) { return db::First<NodeModel>(q, "\"id\" = ?", {id}); }

Result<NodeModel> InMesh(db::Querier& q, const std::string& mesh, const std::string& id) {
  return db::First<NodeModel>(q, "\"id\" = ? AND \"mesh_id\" = ?", {id, mesh});
}

Result<NodeModel> ByNodeKey(db::Querier& q, const std::string& nodeKey) {
  return db::First<NodeModel>(q, "\"pub_key\" = ?", {nodeKey});
}

namespace {
// The pub_key exclusion keeps the registering node's own row out, so only a different node from
// the same machine is found.
constexpr const char* kSameMachine = "\"mesh_id\" = ? AND \"machine_key\" = ? AND \"pub_key\" <> ?";
}  // namespace

Result<NodeModel> ByMachineKey(db::Querier& q, const std::string& mesh, const std::string& machineKey,
                               const std::string& otherThanNodeKey) {
  return db::First<NodeModel>(q, kSameMachine, {mesh, machineKey, otherThanNodeKey});
}

// Uses the same kSameMachine text and argument order as ByMachineKey, so the announced statement
// matches the one that runs later.
void PrefetchByMachineKey(db::Querier& q, const std::string& mesh, const std::string& machineKey,
                          const std::string& otherThanNodeKey) {
  db::PrefetchFirst<NodeModel>(q, kSameMachine, {mesh, machineKey, otherThanNodeKey});
}

namespace {
// The node's own id is excluded, so keeping its current hostname never counts as taken. Hostnames
// are compared for exact equality here.
constexpr const char* kHostnameHolders =
    "SELECT COUNT(*) FROM \"node_models\" WHERE \"mesh_id\" = ? AND \"hostname\" = ? AND \"id\" <> ?";
}  // namespace

void PrefetchHostnameTaken(db::Querier& q, const std::string& mesh, const std::string& hostname,
                           const std::string& otherThanID) {
  q.Prefetch(kHostnameHolders, {mesh, hostname, otherThanID});
}

Result<bool> HostnameTaken(db::Querier& q, const std::string& mesh, const std::string& hostname,
                           const std::string& otherThanID) {
  // A failed count is passed through; any count above zero, such as 2, means taken.
  auto n = q.QueryInt(kHostnameHolders, {mesh, hostname, otherThanID});
  if (!n) return Fail(n.error());
  return *n > 0;
}

Status Insert(db::Querier& q, NodeModel& n) { return db::Insert(q, n); }

// Whether the address is taken is decided by db::InsertUnlessTaken against the named index, not by
// a query made first.
Result<bool> InsertUnlessAddressTaken(db::Querier& q, NodeModel& n) {
  return db::InsertUnlessTaken(q, n, "idx_node_mesh_ip");
}

// This is an UPDATE keyed on id alone, so a deleted row yields 0 rather than being re-created. The
// optional KeyExpiry goes through db::NullableTime.
Result<int64_t> UpdateRegistration(db::Querier& q, const NodeModel& n) {
  return q.Exec(
      "UPDATE \"node_models\" SET \"key_expiry\" = ?, \"last_seen\" = ?, \"hostname\" = ?, \"os\" = ?, "
      "\"os_version\" = ?, \"machine_key\" = ?, \"ip_address\" = ?, \"advertised_routes\" = ?, "
      "\"approved_routes\" = ?, \"session_token_hash\" = ? WHERE \"id\" = ?",
      {db::NullableTime(n.KeyExpiry), n.LastSeen, n.Hostname, n.OS, n.OSVersion, n.MachineKey, n.IPAddress,
       n.AdvertisedRoutes, n.ApprovedRoutes, n.SessionTokenHash, n.ID});
}

// WHERE matches oldID while SET writes n.ID, so the row keeps the columns not listed, such as
// mesh_id and approved, under its new id.
Result<int64_t> Rekey(db::Querier& q, const std::string& oldID, const NodeModel& n) {
  return q.Exec(
      "UPDATE \"node_models\" SET \"id\" = ?, \"pub_key\" = ?, \"machine_key\" = ?, \"hostname\" = ?, \"os\" = ?, "
      "\"last_seen\" = ?, \"ephemeral\" = ?, \"key_expiry\" = ?, \"user\" = ?, \"tags\" = ?, \"auth_key_id\" = ?, "
      "\"endpoints\" = ?, \"advertised_routes\" = ?, \"approved_routes\" = ?, \"session_token_hash\" = ? WHERE "
      "\"id\" = ?",
      {n.ID, n.PubKey, n.MachineKey, n.Hostname, n.OS, n.LastSeen, n.Ephemeral, db::NullableTime(n.KeyExpiry), n.User,
       n.Tags, n.AuthKeyID, n.Endpoints, n.AdvertisedRoutes, n.ApprovedRoutes, n.SessionTokenHash, oldID});
}

Result<int64_t> SetHostname(db::Querier& q, const std::string& mesh, const std::string& id,
                            const std::string& hostname) {
  return q.Exec("UPDATE \"node_models\" SET \"hostname\" = ? WHERE \"id\" = ? AND \"mesh_id\" = ?",
                {hostname, id, mesh});
}

Result<int64_t> SetEndpoints(db::Querier& q, const std::string& id, const std::string& endpoints) {
  return q.Exec("UPDATE \"node_models\" SET \"endpoints\" = ? WHERE \"id\" = ?", {endpoints, id});
}

// Sets last_seen whatever the node's approval state.
Result<int64_t> Touch(db::Querier& q, const std::string& id, Time now) {
  return q.Exec("UPDATE \"node_models\" SET \"last_seen\" = ? WHERE \"id\" = ?", {now, id});
}

// If the node was approved between the read and this write, the approved = false condition matches
// nothing and 0 is returned.
Result<int64_t> TouchPending(db::Querier& q, const std::string& id, Time now) {
  return q.Exec("UPDATE \"node_models\" SET \"last_seen\" = ? WHERE \"id\" = ? AND \"approved\" = ?", {now, id, false});
}

Result<int64_t> DeleteByID(db::Querier& q, const std::string& id) {
  return q.Exec("DELETE FROM \"node_models\" WHERE \"id\" = ?", {id});
}

// "localhost" rows go regardless of idle time. Other rows match when LOWER(hostname) equals
// normalizedHostname and last_seen is before idleBefore. For example, "Pixel" matches "pixel" only
// once it is idle. n's own row is excluded.
Result<int64_t> DeleteSupersededMobile(db::Querier& q, const NodeModel& n, const std::string& normalizedHostname,
                                       Time idleBefore) {
  return q.Exec(
      "DELETE FROM \"node_models\" WHERE \"mesh_id\" = ? AND \"user\" = ? AND \"auth_key_id\" = ? AND \"id\" <> ? AND "
      "(LOWER(\"hostname\") = 'localhost' OR (LOWER(\"hostname\") = ? AND \"last_seen\" < ?))",
      {n.MeshID, n.User, n.AuthKeyID, n.ID, normalizedHostname, idleBefore});
}

// Returns only candidates; a node may become active again before DeleteStaleEphemeral runs.
Result<std::vector<NodeModel>> StaleEphemeral(db::Querier& q, Time idleBefore) {
  return db::Find<NodeModel>(q, "\"ephemeral\" = ? AND \"last_seen\" < ?", {true, idleBefore});
}

// Rechecks ephemeral and idleness at delete time, so a node seen again after StaleEphemeral keeps
// its row.
Result<int64_t> DeleteStaleEphemeral(db::Querier& q, const std::string& id, Time idleBefore) {
  return q.Exec("DELETE FROM \"node_models\" WHERE \"id\" = ? AND \"ephemeral\" = ? AND \"last_seen\" < ?",
                {id, true, idleBefore});
}

}  // namespace korvel::server::nodestore
