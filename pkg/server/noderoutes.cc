/*
 * Changes which of a node's advertised routes are approved. applyAdvertisedRoutes trims approvals
 * in memory when the advertised list is replaced. ApproveRoutes and RejectRoutes share
 * changeApprovedRoutes, which validates the texts and then tries up to three transactions. Each
 * transaction rereads the node, checks the routes, computes the new list in advertised order, and
 * writes it only if approved_routes still holds the text it read. Approval also refuses routes
 * that overlap another node's grant in the mesh, with approvals taking turns under a per-mesh
 * advisory lock on PostgreSQL.
 */
#include "pkg/server/noderoutes.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/db/record.h"

namespace korvel::server {

using routes::Prefix;

std::vector<Prefix> AdvertisedRouteList(const NodeModel& n) { return routes::parseStoredRoutes(n.AdvertisedRoutes); }
std::vector<Prefix> ApprovedRouteList(const NodeModel& n) { return routes::parseStoredRoutes(n.ApprovedRoutes); }

namespace {
// A linear search comparing prefixes with ==.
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

// Reads the other nodes of the mesh with non-empty grants. It fails on the first overlap found,
// naming the requested route, the other node's hostname and its overlapping route.
Status refuseOverlappingGrant(db::Querier& db, const NodeModel& n, const std::vector<Prefix>& grant) {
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

// One advisory lock per mesh for route approvals, apart from any other use
// of advisory locks by its prefix.
int64_t routeLockKey(const std::string& mesh) {
  // Taking 15 hex digits (60 bits) keeps the parsed value positive as an int64.
  return static_cast<int64_t>(std::stoull(Sha256Hex("korvel routes " + mesh).substr(0, 15), nullptr, 16));
}

Result<NodeModel> changeApprovedRoutes(db::Db& db, const std::string& mesh, const std::string& nodeID,
                                       const std::vector<std::string>& texts, bool approve) {
  auto given = routes::Validate(texts);
  if (!given) return Fail(given.error());
  // An empty list is refused before any transaction starts.
  if (given->empty()) return Fail("no routes given");
  // Only a lost compare-and-set leads to another attempt; any error returns at once.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt is one transaction, and on PostgreSQL approvals within a
    // mesh take turns: the overlap check reads the other nodes' grants, and
    // two approvals of overlapping routes for two nodes (on one instance or
    // two) must not both pass it before either is written. SQLite runs
    // transactions one at a time already.
    std::optional<NodeModel> done;
    auto st = db.Tx([&](db::Querier& q) -> Status {
      if (q.driver() == db::Driver::kPostgres) {
        auto locked = q.Query("SELECT pg_advisory_xact_lock(?::bigint)", {routeLockKey(mesh)});
        if (!locked) return Fail(locked.error());
      }
      // The node is read again on each attempt, so the checks see its current routes.
      auto n = db::First<NodeModel>(q, "\"id\" = ? AND \"mesh_id\" = ?", {nodeID, mesh});
      if (!n) return Fail(n.error());
      auto advertised = AdvertisedRouteList(*n);
      // Every given route must be advertised; otherwise the call fails with ErrRouteNotAdvertised
      // naming that route.
      for (const auto& g : *given)
        if (!In(advertised, g)) return Fail(Error::Sentinelf(routes::ErrRouteNotAdvertised, g.String()));
      if (approve) {
        if (auto st = refuseOverlappingGrant(q, *n, *given); !st) return Fail(st.error());
      }
      auto current = ApprovedRouteList(*n);
      std::vector<Prefix> next;
      // Approval adds the given routes without duplicates. Rejection removes them, and a given
      // route that was not approved is simply ignored.
      if (approve) {
        next = current;
        for (const auto& g : *given)
          if (!In(next, g)) next.push_back(g);
      } else {
        for (const auto& c : current)
          if (!In(*given, c)) next.push_back(c);
      }
      // Puts the result in advertised order; advertised [A, B, C] with next [C, A] is stored as A
      // then C.
      std::vector<Prefix> ordered;
      for (const auto& a : advertised)
        if (In(next, a)) ordered.push_back(a);
      std::string text = routes::Join(ordered);
      // Comparing against the text read earlier makes the write fail to match if another writer
      // changed approved_routes meanwhile. done then stays empty and the loop retries.
      auto changed =
          q.Exec("UPDATE \"node_models\" SET \"approved_routes\" = ? WHERE \"id\" = ? AND \"approved_routes\" = ?",
                 {text, nodeID, n->ApprovedRoutes});
      if (!changed) return Fail(changed.error());
      if (*changed == 1) {
        n->ApprovedRoutes = text;
        done = std::move(*n);
      }
      return {};
    });
    if (!st) return Fail(st.error());
    if (done) return std::move(*done);
  }
  // Reached after three attempts that each lost the compare-and-set.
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
