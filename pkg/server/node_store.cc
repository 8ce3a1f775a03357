#include "pkg/server/node_store.h"

#include "pkg/base/time.h"

namespace korvel::server::nodestore {

Result<int64_t> Approve(db::Querier& q, const std::string& mesh, const std::string& id) {
  return q.Exec("UPDATE \"node_models\" SET \"approved\" = ? WHERE \"id\" = ? AND \"mesh_id\" = ?", {true, id, mesh});
}

Result<int64_t> Delete(db::Querier& q, const std::string& mesh, const std::string& id) {
  return q.Exec("DELETE FROM \"node_models\" WHERE \"id\" = ? AND \"mesh_id\" = ?", {id, mesh});
}

Result<int64_t> RevokePreAuthKey(db::Querier& q, const std::string& mesh, const std::string& key) {
  return q.Exec(
      "UPDATE \"pre_auth_keys\" SET \"used\" = ?, \"revoked\" = ?, \"expiration\" = ? WHERE (\"id\" = ? OR "
      "\"key_hash\" = ?) AND \"mesh_id\" = ?",
      {true, true, Time::FromUnix(0), key, key, mesh});
}

}  // namespace korvel::server::nodestore
