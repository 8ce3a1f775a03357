// A node's netmap from a snapshot of its mesh: the one eligibility rule and
// the one netmap form used by the stream and by GetNetmap alike.
//
// Every netmap of a snapshot shares one MeshView: the eligible nodes, and
// with a policy one acl::SharedRules compilation over them plus an
// acl::PeerIndex. A node's own compilation (itself first, then the others)
// differs from the shared one only in where its own addresses sit in the
// tag and owner lists; SharedRules gives each node exactly the inbound
// rules its own compilation would, and visibility comes from the index.
//
// Eligibility depends on the time (keys expire), so a view holds only for
// the times in [at, until): no eligible node's key expires in between. A
// build at a time outside that window compiles for its node alone, with
// the same result the view would have given at that time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/server/acl/acl.h"
#include "pkg/server/models.h"
#include "pkg/server/netmap/snapshot.h"

namespace korvel::server::netmap {

// A node other nodes may see: approved, and its key not expired at now.
bool Eligible(const NodeModel& n, Time now);

struct MeshView {
  Time at;
  std::optional<Time> until;
  std::unordered_map<std::string_view, const NodeModel*> byID;  // every node of the snapshot
  std::vector<const NodeModel*> eligible;                       // in snapshot order
  std::unordered_map<std::string_view, size_t> eligibleIndex;   // by node id
  std::optional<Result<acl::SharedRules>> rules;                // with a policy
  std::optional<acl::PeerIndex> peers;

  bool Covers(Time now) const { return now >= at && (!until || now < *until); }
  static std::shared_ptr<const MeshView> Make(const Snapshot& snap, Time at);
};

// A node's view of its mesh before conversion to the wire form. Peers refer
// into the snapshot (which this keeps alive) instead of being copied: a
// large mesh has many streams that each see most of it. `rules` is nullopt
// for a mesh without policy and already narrowed to inbound rules.
struct Netmap {
  NodeModel self;
  std::shared_ptr<const Snapshot> snap;
  std::vector<const NodeModel*> peers;  // in snapshot order
  acl::Rules rules;
};

// The netmap of node nodeID at now. Refusals carry their control-protocol
// status: NOT_FOUND "node not found", UNAUTHENTICATED "node key expired",
// PERMISSION_DENIED "pending approval", FAILED_PRECONDITION "ACL policy is
// not usable: ..."; a failed read of the nodes is INTERNAL "failed to load
// node".
Result<Netmap> Build(const std::shared_ptr<const Snapshot>& snap, const std::string& nodeID, Time now);

}  // namespace korvel::server::netmap
