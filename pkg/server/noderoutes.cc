#include "pkg/server/noderoutes.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/db/record.h"

namespace korvel::server {

using routes::Prefix;

std::vector<Prefix> AdvertisedRouteList(const NodeModel& n) { return routes::parseStoredRoutes(n.AdvertisedRoutes); }
std::vector<Prefix> ApprovedRouteList(const NodeModel& n) { return routes::parseStoredRoutes(n.ApprovedRoutes); }

namespace {
bool In(const std::vector<Prefix>& list, const Prefix& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}
}  // namespace

Status applyAdvertisedRoutes(db::Querier& q, const CallContext& ctx, NodeModel& n,
                             const std::vector<Prefix>& advertised) {
  std::vector<Prefix> kept, dropped;
  for (const auto& r : ApprovedRouteList(n)) (In(advertised, r) ? kept : dropped).push_back(r);
  n.AdvertisedRoutes = routes::Join(advertised);
  n.ApprovedRoutes = routes::Join(kept);
  if (dropped.empty()) return {};
  AuditEvent ev;
  ev.MeshID = n.MeshID;
  ev.Action = "node.routes_withdrawn";
  ev.Actor = n.ID;
  ev.Detail = "no longer advertised: " + routes::Join(dropped);
  ev.Success = true;
  return AuditLog::RecordIn(q, ctx, ev);
}

namespace {

Status refuseOverlappingGrant(db::Db& db, const NodeModel& n, const std::vector<Prefix>& grant) {
  auto rows = db.Query(
      "SELECT \"hostname\", \"approved_routes\" FROM \"node_models\" WHERE \"mesh_id\" = ? AND \"id\" <> ? AND "
      "\"approved_routes\" <> ''",
      {n.MeshID, n.ID});
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) {
    for (const auto& theirs : routes::parseStoredRoutes(r.Text(1))) {
      for (const auto& mine : grant) {
        if (mine.Overlaps(theirs))
          return Fail(
              Error::Sentinelf(routes::ErrRouteOverlapsApproved,
                               fmt::format("{} is approved for {} as {}", mine.String(), r.Text(0), theirs.String())));
      }
    }
  }
  return {};
}

Result<NodeModel> changeApprovedRoutes(db::Db& db, const std::string& mesh, const std::string& nodeID,
                                       const std::vector<std::string>& texts, bool approve) {
  auto given = routes::Validate(texts);
  if (!given) return Fail(given.error());
  if (given->empty()) return Fail("no routes given");
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto n = db::First<NodeModel>(db, "\"id\" = ? AND \"mesh_id\" = ?", {nodeID, mesh});
    if (!n) return Fail(n.error());
    auto advertised = AdvertisedRouteList(*n);
    for (const auto& g : *given)
      if (!In(advertised, g)) return Fail(Error::Sentinelf(routes::ErrRouteNotAdvertised, g.String()));
    if (approve) {
      if (auto st = refuseOverlappingGrant(db, *n, *given); !st) return Fail(st.error());
    }
    auto current = ApprovedRouteList(*n);
    std::vector<Prefix> next;
    if (approve) {
      next = current;
      for (const auto& g : *given)
        if (!In(next, g)) next.push_back(g);
    } else {
      for (const auto& c : current)
        if (!In(*given, c)) next.push_back(c);
    }
    std::vector<Prefix> ordered;
    for (const auto& a : advertised)
      if (In(next, a)) ordered.push_back(a);
    std::string text = routes::Join(ordered);
    auto changed =
        db.Exec("UPDATE \"node_models\" SET \"approved_routes\" = ? WHERE \"id\" = ? AND \"approved_routes\" = ?",
                {text, nodeID, n->ApprovedRoutes});
    if (!changed) return Fail(changed.error());
    if (*changed == 1) {
      n->ApprovedRoutes = text;
      return n;
    }
  }
  return Fail(fmt::format("node {} changed concurrently; retry", nodeID));
}

}  // namespace

Result<NodeModel> ApproveRoutes(db::Db& db, const std::string& mesh, const std::string& nodeID,
                                const std::vector<std::string>& texts) {
  return changeApprovedRoutes(db, mesh, nodeID, texts, true);
}

Result<NodeModel> RejectRoutes(db::Db& db, const std::string& mesh, const std::string& nodeID,
                               const std::vector<std::string>& texts) {
  return changeApprovedRoutes(db, mesh, nodeID, texts, false);
}

}  // namespace korvel::server
