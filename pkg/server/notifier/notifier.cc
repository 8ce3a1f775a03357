/*
 * Implements the bounded per-subscriber queue and the hub that fans events out to it. Notifier
 * maps node IDs to sets of queues under a shared mutex: NotifyAll holds it shared while it numbers
 * an event and offers it to every queue, and Subscribe and unsubscribe hold it exclusively, so no
 * offer races a close. Each Queue guards its items with its own mutex.
 */
#include "pkg/server/notifier/notifier.h"

#include <condition_variable>

namespace korvel::notifier {

bool Queue::Offer(const Event& e) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(e);
  }
  // Signalled after the lock is released, so a wake callback that pops from this queue does not
  // deadlock.
  cv_.notify_one();
  if (wake_) wake_();
  return true;
}

std::optional<Event> Queue::TryPop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return std::nullopt;
  Event e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::optional<Event> Queue::Pop() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // Items left at close are still handed out; nullopt means the queue is both closed and empty.
  if (items_.empty()) return std::nullopt;
  Event e = std::move(items_.front());
  items_.pop_front();
  return e;
}

bool Queue::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

size_t Queue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

void Queue::Close() {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second close returns here, so the wake callback runs once.
    if (closed_) return;
    closed_ = true;
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake();
}

Notifier::Subscription Notifier::Subscribe(const std::string& nodeID, std::function<void()> wake) {
  auto q = std::make_shared<Queue>(bufferSize_, std::move(wake));
  {
    std::unique_lock lock(mu_);
    subscribers_[nodeID].insert(q);
  }
  // The once_flag is shared by every copy of the closure, which makes unsubscribe idempotent.
  auto done = std::make_shared<std::once_flag>();
  std::weak_ptr<Queue> weak = q;
  auto unsubscribe = [this, nodeID, weak, done] {
    std::call_once(*done, [&] {
      auto q = weak.lock();
      if (!q) return;
      // Closed under the write lock, so no publisher offers to a closed queue.
      std::unique_lock lock(mu_);
      auto it = subscribers_.find(nodeID);
      if (it != subscribers_.end()) {
        it->second.erase(q);
        if (it->second.empty()) subscribers_.erase(it);
      }
      q->Close();
    });
  };
  return {q, unsubscribe};
}

void Notifier::NotifyAll(const Event& e) {
  Event stamped = e;
  std::shared_lock lock(mu_);
  // Numbered under the lock so that a subscriber sees numbers in order.
  stamped.Seq = seq_.fetch_add(1, std::memory_order_acq_rel) + 1;
  for (const auto& [id, queues] : subscribers_)
    for (const auto& q : queues) q->Offer(stamped);
}

size_t Notifier::SubscriberCount() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [id, queues] : subscribers_) n += queues.size();
  return n;
}

}  // namespace korvel::notifier
