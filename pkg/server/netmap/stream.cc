/*
 * Each event method first checks that the stream is in the phase the event belongs to, and
 * otherwise returns kNothing, so late or repeated events from the transport change nothing.
 * Schedule is the one place an idle stream picks between building, finishing and waiting.
 */
#include "pkg/server/netmap/stream.h"

#include "pkg/server/control.h"

namespace korvel::server::netmap {

using Next = StreamState::Next;

Next StreamState::Admitted() {
  if (phase_ != Phase::kAdmitting) return Next::kNothing;
  phase_ = Phase::kBuilding;
  return Next::kBuild;
}

Next StreamState::Cancelled() {
  if (phase_ == Phase::kFinished) return Next::kNothing;
  phase_ = Phase::kFinished;
  return Next::kFinish;
}

// Only from kIdle: a build or write under way picks the change up when it
// ends, and admission is followed by a first build that covers it.
Next StreamState::Schedule(Queue q) {
  if (phase_ != Phase::kIdle) return Next::kNothing;
  // An empty queue finishes the stream only once closed: {0,false} stays idle, {0,true} finishes,
  // and {2,false} builds.
  if (q.pending == 0) {
    if (!q.closed) return Next::kNothing;
    phase_ = Phase::kFinished;
    return Next::kFinish;
  }
  phase_ = Phase::kBuilding;
  return Next::kBuild;
}

Next StreamState::Changed(Queue q) { return Schedule(q); }

Next StreamState::NothingToBuild(Queue q) {
  if (phase_ != Phase::kBuilding) return Next::kNothing;
  phase_ = Phase::kIdle;
  return Schedule(q);
}

Next StreamState::Built() {
  if (phase_ != Phase::kBuilding) return Next::kNothing;
  phase_ = Phase::kWriting;
  return Next::kWrite;
}

Next StreamState::BuildFailed(const Error& e, Queue q) {
  if (phase_ != Phase::kBuilding) return Next::kNothing;
  // A failed first build ends the stream so its error reaches the client.
  if (first() || IsNodeKeyExpired(e) || IsPendingApproval(e)) {
    phase_ = Phase::kFinished;
    return Next::kFinish;
  }
  phase_ = Phase::kIdle;
  return Schedule(q);
}

Next StreamState::Written(bool ok, Queue q) {
  if (phase_ != Phase::kWriting) return Next::kNothing;
  // wrote_ is set even on a failed write, since the stream finishes then anyway.
  wrote_ = true;
  if (!ok) {
    phase_ = Phase::kFinished;
    return Next::kFinish;
  }
  phase_ = Phase::kIdle;
  return Schedule(q);
}

}  // namespace korvel::server::netmap
