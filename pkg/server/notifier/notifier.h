// The in-process change hub: every writer of node or policy state publishes
// an event after its write; every open netmap stream holds a subscription and
// rebuilds its netmap on each event. Publishers never wait for subscribers.
#pragma once

#include <cstddef>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

namespace korvel::notifier {

struct Event {
  std::string Type;
  std::string Payload;
  // Publication order, set by NotifyAll: every event has a larger number
  // than the ones published before it.
  uint64_t Seq = 0;
};

inline constexpr const char* kNodeAdded = "NODE_ADDED";
inline constexpr const char* kNetmapUpdate = "NETMAP_UPDATE";
inline constexpr const char* kNodeRemoved = "NODE_REMOVED";
inline constexpr const char* kNodeApproved = "NODE_APPROVED";
inline constexpr const char* kACLChanged = "ACL_CHANGED";
// Changes may have been missed (another instance's notifications were lost
// while a connection was down): every stream rebuilds from the database.
inline constexpr const char* kResync = "RESYNC";

// A bounded queue of one subscription. Offer never blocks; a full queue drops.
class Queue {
 public:
  explicit Queue(size_t capacity, std::function<void()> wake) : cap_(capacity), wake_(std::move(wake)) {}
  // False when full or closed.
  bool Offer(const Event& e);
  // The next event, or nullopt when empty (check Closed()).
  std::optional<Event> TryPop();
  // Blocks until an event arrives or the queue is closed (tests, tools).
  std::optional<Event> Pop();
  bool Closed() const;
  size_t Size() const;

 private:
  friend class Notifier;
  void Close();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> items_;
  size_t cap_;
  bool closed_ = false;
  std::function<void()> wake_;
};

class Notifier {
 public:
  explicit Notifier(size_t bufferSize = 100) : bufferSize_(bufferSize) {}

  struct Subscription {
    std::shared_ptr<Queue> queue;
    std::function<void()> unsubscribe;  // idempotent
  };
  // `wake` (optional) runs after each accepted event; it must not block.
  Subscription Subscribe(const std::string& nodeID, std::function<void()> wake = nullptr);
  // Delivers to this process's subscribers only.
  void NotifyAll(const Event& e);
  // A change made here: delivered here, then handed to the outbox, which
  // shares it with other instances of the control plane.
  void Publish(const Event& e) {
    NotifyAll(e);
    if (outbox_) outbox_(e);
  }
  // Set once at start, before anything publishes; must not block.
  void SetOutbox(std::function<void(const Event&)> outbox) { outbox_ = std::move(outbox); }
  size_t SubscriberCount() const;
  // The number of the latest published event (0 before the first).
  uint64_t Published() const { return seq_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::set<std::shared_ptr<Queue>>> subscribers_;
  size_t bufferSize_;
  std::atomic<uint64_t> seq_{0};
  std::function<void(const Event&)> outbox_;
};

}  // namespace korvel::notifier
