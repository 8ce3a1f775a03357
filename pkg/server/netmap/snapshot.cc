#include "pkg/server/netmap/snapshot.h"

namespace korvel::server::netmap {

std::shared_ptr<const Snapshot> SnapshotCache::Get(const std::string& mesh, uint64_t atLeast, uint64_t readMark) {
  std::promise<std::shared_ptr<const Snapshot>> promise;
  uint64_t readSeq, readID;
  {
    std::unique_lock<std::mutex> lock(mu_);
    Slot& slot = slots_[mesh];
    auto serves = [&](uint64_t seq, uint64_t id) { return seq >= atLeast && id > readMark; };
    if (slot.latest && serves(slot.latest->readSeq, slot.latest->readID)) return slot.latest;
    if (slot.building && serves(slot.inflightSeq, slot.inflightID)) {
      auto f = slot.inflight;
      lock.unlock();
      return f.get();
    }
    // A read queued to begin next begins after this call, so it serves
    // this caller too. (It may be between the end of the read it waited for
    // and its own start, with nothing building: joining it then keeps a
    // second read from starting beside it.)
    if (slot.queued) {
      auto f = slot.next;
      lock.unlock();
      return f.get();
    }
    if (slot.building) {
      // The read under way began too early for this caller. Rather than one
      // more read beside it, wait for it and share the next one: it begins
      // after this call, so it serves every caller that joined it.
      slot.queued = true;
      auto mine = promise.get_future().share();
      slot.next = mine;
      auto running = slot.inflight;
      lock.unlock();
      running.wait();
      lock.lock();
      slot.queued = false;
      slot.inflight = mine;
    } else {
      slot.inflight = promise.get_future().share();
    }
    // Numbered before reading: everything published so far is covered.
    readSeq = published_ ? published_() : 0;
    readID = ++reads_;
    slot.building = true;
    slot.inflightSeq = readSeq;
    slot.inflightID = readID;
  }
  auto snap = std::make_shared<Snapshot>();
  snap->readSeq = readSeq;
  snap->readID = readID;
  read_(mesh, *snap);
  std::shared_ptr<const Snapshot> done = snap;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Slot& slot = slots_[mesh];
    if (!slot.latest || slot.latest->readID < readID) slot.latest = done;
    if (slot.inflightID == readID) slot.building = false;
  }
  promise.set_value(done);
  return done;
}

}  // namespace korvel::server::netmap
