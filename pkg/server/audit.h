#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/db/db.h"
#include "pkg/server/context.h"
#include "pkg/server/models.h"

namespace korvel::server {

// Writes and reads the audit trail. Safe for concurrent use.
class AuditLog {
 public:
  explicit AuditLog(std::shared_ptr<db::Db> db) : db_(std::move(db)) {}

  // Never fails its caller: a failed write is logged and swallowed.
  void Record(const CallContext& ctx, AuditEvent ev) const;
  // Writes the record as part of the caller's transaction, so it commits
  // (or not) with the change it describes; a failure is the caller's.
  [[nodiscard]] static Status RecordIn(db::Querier& q, const CallContext& ctx, AuditEvent ev);
  // As RecordIn, written with the transaction's next statement or its
  // commit; a failure fails the transaction with onFailure.
  [[nodiscard]] static Status RecordLater(db::Querier& q, const CallContext& ctx, AuditEvent ev,
                                          const Error& onFailure);
  // Newest first; limit outside 1..500 means 100; empty mesh means all meshes.
  Result<std::vector<AuditEvent>> Recent(const std::string& mesh, int limit) const;

 private:
  std::shared_ptr<db::Db> db_;
};

}  // namespace korvel::server
