/*
 * Keeps one row per control-plane instance in control_instances and compares the TLS key pins they
 * announce. An instance writes its row with AnnounceInstance and reads other live rows' pins with
 * OtherInstancePins. PinMismatchWarning turns those pins into a warning. RetireInstance and
 * DeleteStaleInstances remove rows.
 */
#include "pkg/server/instances.h"

#include <fmt/format.h>

#include "pkg/db/record.h"
#include "pkg/server/models.h"

namespace korvel::server {

Result<std::vector<std::string>> OtherInstancePins(db::Querier& q, const std::string& self, Time now) {
  // A row is live while last_seen is within kInstanceStale of now, and empty pins are skipped.
  // Ties in count fall back to pin order, so the first element, the one PinMismatchWarning checks,
  // stays stable.
  auto rows = q.Query(
      "SELECT \"pin\", COUNT(*) FROM \"control_instances\" WHERE \"id\" <> ? AND \"last_seen\" >= ? AND \"pin\" <> '' "
      "GROUP BY \"pin\" ORDER BY COUNT(*) DESC, \"pin\"",
      {self, now.Add(-kInstanceStale)});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(r.Text(0));
  return out;
}

Status AnnounceInstance(db::Querier& q, const std::string& id, const std::string& pin, Time startedAt, Time now) {
  ControlInstance ci{id, pin, startedAt, now};
  return db::Save(q, ci);
}

Status RetireInstance(db::Querier& q, const std::string& id) {
  auto n = q.Exec("DELETE FROM \"control_instances\" WHERE \"id\" = ?", {id});
  if (!n) return Fail(n.error());
  return {};
}

Result<int64_t> DeleteStaleInstances(db::Querier& q, Time now) {
  return q.Exec("DELETE FROM \"control_instances\" WHERE \"last_seen\" < ?", {now.Add(-kInstanceStale)});
}

std::string PinMismatchWarning(const std::string& mine, const std::vector<std::string>& others) {
  // Judged against the pin most instances announce: a lone odd instance
  // warns about itself when it starts, the others need not.
  if (others.empty() || others.front() == mine) return "";
  return fmt::format(
      "WARNING: this instance's TLS key pin {} differs from {}, the pin the other instances announce; nodes pinned to "
      "one will refuse the other",
      mine, others.front());
}

}  // namespace korvel::server
