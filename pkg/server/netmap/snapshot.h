// Reads of a whole mesh shared by the netmap builds that need one at the
// same time.
//
// A change in a mesh of N nodes makes N streams rebuild. Each reading the
// mesh on its own would be N reads of N rows; instead the streams
// rebuilding for one event share a single read begun after that event was
// published (single flight), and callers that arrive while a read they
// cannot use is under way queue for one next read rather than each starting
// their own.
//
// Invariants (checked by snapshot_test.cc):
//  - Get(mesh, atLeast, mark) returns a snapshot whose read began after event
//    `atLeast` was published (readSeq >= atLeast) and after the read mark
//    `mark` was taken (readID > mark). Nothing read earlier is ever reused.
//  - At most one read of a mesh runs at a time, and at most one more waits
//    behind it whatever the number of callers.
//  - Reads are numbered as they begin (readID), and the latest snapshot kept
//    for a mesh is the one whose read began last.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/server/acl/acl.h"
#include "pkg/server/models.h"

namespace korvel::server::netmap {

struct MeshView;

// What netmap builds of one mesh read from the database.
struct Snapshot {
  uint64_t readSeq = 0;  // the latest event published when the read began
  uint64_t readID = 0;   // reads are numbered as they begin
  Result<std::vector<NodeModel>> nodes;
  Result<std::optional<acl::Policy>> policy;

  // What the netmaps of all its nodes share (eligible peers, the compiled
  // policy, the peer index), made once by whichever build needs it first.
  mutable std::once_flag viewOnce;
  mutable std::shared_ptr<const MeshView> view;

  // One slot for data a transport derives from the snapshot (the wire form
  // of its nodes), made once by whichever stream needs it first and freed
  // with the snapshot. The domain never looks inside.
  template <typename T, typename Make>
  const T& Attachment(Make&& make) const {
    std::call_once(attachOnce_, [&] { attachment_ = std::make_shared<const T>(make()); });
    return *static_cast<const T*>(attachment_.get());
  }

 private:
  mutable std::once_flag attachOnce_;
  mutable std::shared_ptr<const void> attachment_;
};

class SnapshotCache {
 public:
  // Fills nodes and policy of a mesh; called without any lock held.
  using Reader = std::function<void(const std::string& mesh, Snapshot& into)>;
  // The number of the latest event published (0 without events).
  using Published = std::function<uint64_t()>;

  SnapshotCache(Reader read, Published published) : read_(std::move(read)), published_(std::move(published)) {}

  // A snapshot of mesh read after event atLeast was published and after
  // readMark was taken; blocks while the read it shares is under way.
  std::shared_ptr<const Snapshot> Get(const std::string& mesh, uint64_t atLeast, uint64_t readMark = 0);
  // Taken before a caller's first Get: only reads begun afterwards serve it.
  uint64_t ReadMark() const { return reads_.load(); }

 private:
  using Future = std::shared_future<std::shared_ptr<const Snapshot>>;
  struct Slot {
    std::shared_ptr<const Snapshot> latest;
    Future inflight;
    uint64_t inflightSeq = 0, inflightID = 0;
    bool building = false;
    // A read waiting for the one under way to end, and its result.
    bool queued = false;
    Future next;
  };

  Reader read_;
  Published published_;
  std::atomic<uint64_t> reads_{0};
  std::mutex mu_;
  std::map<std::string, Slot> slots_;  // never erased: references stay valid
};

}  // namespace korvel::server::netmap
