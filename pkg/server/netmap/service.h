// Netmaps for the control protocol: GetNetmap and the netmap stream, both
// built by Build from a snapshot of the mesh, so the two can never differ.
#pragma once

#include <functional>
#include <memory>

#include "pkg/base/time.h"
#include "pkg/server/netmap/snapshot.h"
#include "pkg/server/netmap/view.h"

namespace korvel::db {
class Db;
}

namespace korvel::server {
class ControlServer;
struct CallContext;
}  // namespace korvel::server

namespace korvel::server::netmap {

class Service {
 public:
  using Clock = std::function<Time()>;
  // control must outlive the service; clock tells the time eligibility is
  // judged at (the wall clock unless a test injects one).
  explicit Service(const ControlServer& control, Clock clock = Time::Now);

  // GetNetmap: the caller's netmap from a read of the mesh begun after the
  // call arrived.
  Result<Netmap> Get(const CallContext& ctx);
  // The netmap for a stream rebuilding after the event numbered eventSeq,
  // from a read begun after that event was published and shared with the
  // other streams rebuilding for it. With readMark (a ReadMark() taken when
  // the stream subscribed), only a read begun after that mark serves: the
  // stream's first netmap.
  Result<Netmap> After(const CallContext& ctx, uint64_t eventSeq, uint64_t readMark = 0);
  uint64_t ReadMark() const { return snapshots_.ReadMark(); }

 private:
  const ControlServer& control_;
  Clock clock_;
  SnapshotCache snapshots_;
};

}  // namespace korvel::server::netmap
