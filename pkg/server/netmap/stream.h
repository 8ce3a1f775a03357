// The life of one netmap stream, apart from its transport.
//
// A stream first has its credentials checked (off the network threads),
// then builds and writes its first netmap, and from then on builds one per
// change queued for it. At most one build or one write is outstanding at any
// time: a change that arrives meanwhile stays queued and is picked up when
// that ends, so a stream never has two netmaps in flight and a slow client
// costs one netmap of memory, not one per change.
//
// The transport owns the threads and the lock; it tells the state machine
// what happened and does what the answer says:
//
//   kAdmitting --Admitted--> kBuilding --Built--> kWriting --Written(ok)--> kIdle
//        |                     |   ^                  |                       |
//        |                     |   +-----Changed------+-----------------------+
//        +--Refused-->  kFinished  <--fatal failure, failed write, Cancelled, queue closed
//
// A failed first build ends the stream (the client learns why at once); a
// later one ends it only when the node's key expired or it lost its
// approval, and otherwise waits for the next change.
#pragma once

#include <cstddef>

#include "pkg/base/error.h"

namespace korvel::server::netmap {

class StreamState {
 public:
  enum class Phase { kAdmitting, kBuilding, kWriting, kIdle, kFinished };
  // What the transport does next. kBuild: pop one queued change (none on
  // the first build) and build; kWrite: write the netmap just built; kFinish:
  // end the call (with the error passed in, or OK).
  enum class Next { kNothing, kBuild, kWrite, kFinish };
  // The stream's queue of changes, as seen at the moment of the call.
  struct Queue {
    size_t pending = 0;
    bool closed = false;
  };

  Phase phase() const { return phase_; }
  bool finished() const { return phase_ == Phase::kFinished; }
  // The build under way (or the one due) is the stream's first.
  bool first() const { return !wrote_; }

  // Credentials accepted: the first build is due.
  Next Admitted();
  // Credentials refused, the client went away or the server is stopping.
  Next Refused() { return Cancelled(); }
  Next Cancelled();
  // A change was queued, or the queue closed.
  Next Changed(Queue q);
  // A rebuild found its change already taken (nothing to build).
  Next NothingToBuild(Queue q);
  Next Built();
  Next BuildFailed(const Error& e, Queue q);
  Next Written(bool ok, Queue q);

 private:
  Next Schedule(Queue q);

  Phase phase_ = Phase::kAdmitting;
  bool wrote_ = false;
};

}  // namespace korvel::server::netmap
