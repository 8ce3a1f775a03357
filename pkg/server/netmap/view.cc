/*
 * Builds a node's netmap from a snapshot, with one MeshView per snapshot shared by every build on
 * it. The first Build makes the view at its own time under the snapshot's once-flag. Each build
 * then looks its node up in the view and applies the refusals in a fixed order. Peers and inbound
 * rules come from the shared compilation when the view covers the build's time; otherwise the
 * policy is compiled for this node alone. Views hold raw pointers into snap->nodes, so they live
 * only as long as the snapshot.
 */
#include "pkg/server/netmap/view.h"

#include <mutex>

#include "pkg/server/control.h"
#include "pkg/server/status.h"

namespace korvel::server::netmap {

using rpc::Code;

namespace {

Error Unusable(const Error& cause) {
  return rpc::Status(Code::kFailedPrecondition, "ACL policy is not usable: " + cause.message());
}

}  // namespace

// A key that expires exactly at now already counts as expired, which matches the exclusive end of
// Covers.
bool Eligible(const NodeModel& n, Time now) { return n.Approved && (!n.KeyExpiry || *n.KeyExpiry > now); }

// Every node goes into byID, but only nodes eligible at `at` go into eligible. until is the
// earliest expiry among those eligible nodes; for example, expiries at+5h, at+2h and at-1h
// (already ineligible) give at+2h.
std::shared_ptr<const MeshView> MeshView::Make(const Snapshot& snap, Time at) {
  auto v = std::make_shared<MeshView>();
  v->at = at;
  v->byID.reserve(snap.nodes->size());
  for (const auto& n : *snap.nodes) {
    v->byID.emplace(n.ID, &n);
    if (!Eligible(n, v->at)) continue;
    if (n.KeyExpiry && (!v->until || *n.KeyExpiry < *v->until)) v->until = *n.KeyExpiry;
    v->eligibleIndex.emplace(n.ID, v->eligible.size());
    v->eligible.push_back(&n);
  }
  // Compiles only when the policy read succeeded and a policy exists; on a failed read Build
  // refuses before it touches rules or peers.
  if (snap.policy && *snap.policy) {
    std::vector<acl::NodeInfo> infos;
    std::vector<acl::PeerView> views;
    infos.reserve(v->eligible.size());
    views.reserve(v->eligible.size());
    for (const NodeModel* n : v->eligible) {
      infos.push_back(acl::MakeNodeInfo(n->PubKey, n->IPAddress, n->User, n->Tags));
      // infos and views follow eligible's order, so an index i in the compiled rules and in the
      // PeerIndex means eligible[i].
      views.emplace_back(*n);
    }
    // A compile failure is kept in rules, not returned, so every build that uses this view reports
    // it.
    v->rules = acl::SharedRules::Compile(*snap.policy, infos);
    v->peers.emplace(views);
  }
  return v;
}

Result<Netmap> Build(const std::shared_ptr<const Snapshot>& snap, const std::string& nodeID, Time now) {
  if (!snap->nodes) return Fail(rpc::Status(Code::kInternal, "failed to load node"));
  // The first caller's now fixes the view's `at`. Concurrent builds wait for it, and a build at an
  // earlier time falls outside Covers.
  std::call_once(snap->viewOnce, [&] { snap->view = MeshView::Make(*snap, now); });
  const MeshView& view = *snap->view;
  // The lookup goes through byID, so ineligible nodes are still found and get their specific
  // refusal.
  auto found = view.byID.find(nodeID);
  if (found == view.byID.end()) return Fail(rpc::Status(Code::kNotFound, "node not found"));
  const NodeModel* self = found->second;
  if (KeyExpired(*self, now)) return Fail(NodeKeyExpired());
  if (!self->Approved) return Fail(PendingApproval());
  if (!snap->policy) return Fail(Unusable(snap->policy.error()));
  Netmap nm;
  nm.self = *self;
  nm.snap = snap;

  // Both conditions are needed: self must have been eligible at `at`, and no eligible key may
  // expire by now.
  if (auto it = view.eligibleIndex.find(self->ID); it != view.eligibleIndex.end() && view.Covers(now)) {
    const size_t k = it->second;
    if (!*snap->policy) {
      // self is in eligible here, so the size minus one cannot underflow.
      nm.peers.reserve(view.eligible.size() - 1);
      for (size_t i = 0; i < view.eligible.size(); ++i)
        if (i != k) nm.peers.push_back(view.eligible[i]);
      return nm;
    }
    if (!*view.rules) return Fail(Unusable(view.rules->error()));
    const acl::SharedRules& rules = **view.rules;
    // Visible yields indices into eligible, and self's own index k is skipped.
    for (size_t i : view.peers->Visible(*rules.rules(), acl::PeerView(*self), &rules.index()))
      if (i != k) nm.peers.push_back(view.eligible[i]);
    nm.rules = rules.InboundFor(k, acl::PeerView(*self));
    return nm;
  }

  // Outside the view's window: this node's own compilation, itself first.
  std::vector<const NodeModel*> peers;
  peers.reserve(snap->nodes->size());
  for (const auto& n : *snap->nodes)
    if (n.ID != self->ID && Eligible(n, now)) peers.push_back(&n);
  if (!*snap->policy) {
    nm.peers = std::move(peers);
    return nm;
  }
  std::vector<acl::NodeInfo> infos;
  infos.reserve(peers.size() + 1);
  // self goes first to reproduce the node's own compilation order.
  infos.push_back(acl::MakeNodeInfo(self->PubKey, self->IPAddress, self->User, self->Tags));
  for (const NodeModel* p : peers) infos.push_back(acl::MakeNodeInfo(p->PubKey, p->IPAddress, p->User, p->Tags));
  auto rules = acl::CompilePolicy(*snap->policy, infos);
  if (!rules) return Fail(Unusable(rules.error()));
  std::vector<acl::PeerView> views;
  views.reserve(peers.size());
  for (const NodeModel* p : peers) views.emplace_back(p->IPAddress, p->ApprovedRoutes);
  // These indices refer to peers, because views was built in the same order.
  for (size_t i : acl::visiblePeerIndices(**rules, acl::PeerView(*self), views)) nm.peers.push_back(peers[i]);
  nm.rules = acl::inboundRules(*rules, acl::PeerView(*self));
  return nm;
}

}  // namespace korvel::server::netmap
