// Admission of netmap builds under a memory budget (see Budget).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::server::netmap {

// Bounds the netmaps held in memory between their build and the transport
// taking them. A change in a large mesh makes every stream rebuild, and
// building is much faster than sending: unbounded, all of the mesh's
// netmaps (gigabytes for 10,000 streams of a 10,000-node mesh) would sit in
// memory at once. A build starts only while fewer than maxBuilds run and the
// bytes built but not yet written are under maxBytes; the others wait their
// turn in order. Nothing is dropped: waiting only delays.
//
// A write to a client that has stopped reading never completes, so a
// netmap counts against the budget for at most maxAge: stuck clients cannot
// hold every other stream of the server back.
class Budget {
 public:
  struct Ticket {
    std::chrono::steady_clock::time_point at;
    size_t bytes = 0;
    bool settled = false;  // no longer counted
  };
  using TicketPtr = std::shared_ptr<Ticket>;

  Budget(size_t maxBuilds, size_t maxBytes, std::chrono::milliseconds maxAge)
      : maxBuilds_(maxBuilds), maxBytes_(static_cast<int64_t>(maxBytes)), maxAge_(maxAge) {
    // Claims age out without any event, so waiting builds are looked at
    // again now and then.
    ager_ = std::thread([this] {
      std::unique_lock<std::mutex> l(mu_);
      while (!stop_) {
        cv_.wait_for(l, std::chrono::milliseconds(100));
        if (stop_ || waiting_.empty()) continue;
        l.unlock();
        Release(nullptr, 0);
        l.lock();
      }
    });
  }
  ~Budget() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ager_.join();
  }

  // Calls start (which must not block) now or when there is room.
  void Admit(std::function<void()> start) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!RoomLocked()) {
        waiting_.push_back(std::move(start));
        return;
      }
      ++builds_;
    }
    start();
  }
  // A netmap of `bytes` is handed to the transport.
  TicketPtr Track(size_t bytes) {
    auto t = std::make_shared<Ticket>(Ticket{std::chrono::steady_clock::now(), bytes, false});
    std::lock_guard<std::mutex> l(mu_);
    bytes_ += static_cast<int64_t>(bytes);
    live_.push_back(t);
    return t;
  }
  // Bytes counted now (for tests).
  int64_t Counted() {
    std::lock_guard<std::mutex> l(mu_);
    RoomLocked();
    return bytes_;
  }
  // A build admitted earlier ended.
  void BuildEnded() { Release(nullptr, 1); }
  // The transport took (or dropped) a tracked netmap.
  void Written(const TicketPtr& t) { Release(t, 0); }

 private:
  bool RoomLocked() {
    const auto now = std::chrono::steady_clock::now();
    while (!live_.empty() && (live_.front()->settled || now - live_.front()->at >= maxAge_)) {
      Settle(*live_.front());
      live_.pop_front();
    }
    return builds_ < maxBuilds_ && bytes_ < maxBytes_;
  }
  void Settle(Ticket& t) {
    if (t.settled) return;
    t.settled = true;
    bytes_ -= static_cast<int64_t>(t.bytes);
  }
  void Release(const TicketPtr& t, size_t builds) {
    std::vector<std::function<void()>> start;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (t) Settle(*t);
      builds_ -= builds;
      while (!waiting_.empty() && RoomLocked()) {
        ++builds_;
        start.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    for (auto& fn : start) fn();
  }

  const size_t maxBuilds_;
  const int64_t maxBytes_;
  const std::chrono::milliseconds maxAge_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  size_t builds_ = 0;
  int64_t bytes_ = 0;
  std::deque<TicketPtr> live_;  // in the order tracked
  std::deque<std::function<void()>> waiting_;
  std::thread ager_;
};

}  // namespace korvel::server::netmap
