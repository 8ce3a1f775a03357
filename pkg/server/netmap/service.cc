/*
 * Serves netmaps to GetNetmap and to the stream from one SnapshotCache. Its reader loads a mesh's
 * nodes and policy from the control server's database, and its published count comes from the
 * notifier. Both paths end in Build with the injected clock, so key expiry is judged the same way.
 */
#include "pkg/server/netmap/service.h"

#include "pkg/db/record.h"
#include "pkg/server/control.h"
#include "pkg/server/policy.h"
#include "pkg/server/status.h"

namespace korvel::server::netmap {

using rpc::Code;

Service::Service(const ControlServer& control, Clock clock)
    : control_(control),
      clock_(std::move(clock)),
      snapshots_(
          [&db = control.database()](const std::string& mesh, Snapshot& into) {
            into.nodes = db::Find<NodeModel>(db, "\"mesh_id\" = ?", {mesh});
            into.policy = LoadPolicy(db, mesh);
          },
          [n = &control.notifier()] { return n->Published(); }) {}

Result<Netmap> Service::Get(const CallContext& ctx) {
  auto node = control_.authorizedNode(ctx);
  if (!node) return Fail(node.error());
  // Passing ReadMark() as the mark forces a read begun after this call arrived; atLeast 0 adds no
  // event bound.
  auto snap = snapshots_.Get(node->MeshID, 0, snapshots_.ReadMark());
  if (!snap->nodes) return Fail(rpc::Status(Code::kInternal, "failed to fetch peers"));
  return Build(snap, node->ID, clock_());
}

Result<Netmap> Service::After(const CallContext& ctx, uint64_t eventSeq, uint64_t readMark) {
  // Unlike Get, there is no authorization lookup: node and mesh come straight from the call
  // context.
  if (ctx.nodeID.empty()) return Fail(rpc::Status(Code::kUnauthenticated, "session token required"));
  return Build(snapshots_.Get(ctx.meshID, eventSeq, readMark), ctx.nodeID, clock_());
}

}  // namespace korvel::server::netmap
