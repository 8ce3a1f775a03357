/*
 * Stamps each audit event with a new ID, the current time and, if the event has no client IP, the
 * caller's host, then writes it. Events are written inside the caller's transaction, deferred to
 * that transaction's next statement or commit, or alone with a failure only logged. Recent reads
 * events back newest first, optionally for one mesh.
 */
#include "pkg/server/audit.h"

#include "pkg/base/crypto.h"
#include "pkg/base/log.h"

namespace korvel::server {

std::string ClientAddr(const CallContext& ctx) {
  if (!ctx.peer) return "unknown";
  return HostOf(*ctx.peer);
}

namespace {
void Complete(const CallContext& ctx, AuditEvent& ev) {
  ev.ID = NewUUID();
  ev.CreatedAt = Time::Now();
  if (ev.ClientIP.empty()) ev.ClientIP = ClientAddr(ctx);
}
}  // namespace

Status AuditLog::RecordIn(db::Querier& q, const CallContext& ctx, AuditEvent ev) {
  Complete(ctx, ev);
  return db::Insert(q, ev);
}

Status AuditLog::RecordLater(db::Querier& q, const CallContext& ctx, AuditEvent ev, const Error& onFailure) {
  Complete(ctx, ev);
  return db::InsertLater(q, ev, onFailure);
}

void AuditLog::Record(const CallContext& ctx, AuditEvent ev) const {
  if (!db_) return;
  // Action is copied before ev is moved into RecordIn, so the log line can still name the event
  // after a failed write.
  const std::string action = ev.Action;
  if (auto st = RecordIn(*db_, ctx, std::move(ev)); !st)
    Logf("[audit] failed to record {}: {}", action, st.error().message());
}

Result<std::vector<AuditEvent>> AuditLog::Recent(const std::string& mesh, int limit) const {
  int n = (limit >= 1 && limit <= 500) ? limit : 100;
  if (mesh.empty()) return db::Find<AuditEvent>(*db_, "", {}, "\"created_at\" DESC", n);
  return db::Find<AuditEvent>(*db_, "\"mesh_id\" = ?", {mesh}, "\"created_at\" DESC", n);
}

}  // namespace korvel::server
