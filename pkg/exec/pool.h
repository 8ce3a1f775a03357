// Work that may wait (a database round trip, an Argon2id hash) must never
// run on a network thread: two HTTP I/O threads or a handful of gRPC
// callback threads blocked on the database stall every other client,
// /healthz included. Such work is handed to one bounded pool instead.
//
// The pool is bounded twice, by its threads and by its queue, so overload
// turns into a prompt refusal (the HTTP layer answers 503 with Retry-After,
// gRPC UNAVAILABLE) rather than a queue that grows without end while
// clients time out anyway.
//
// Invariants:
// - TrySubmit never blocks and never runs the task on the caller's thread.
// - A task accepted by TrySubmit runs exactly once, even during Shutdown;
//   a refused task is destroyed without running.
// - Shutdown returns after every accepted task has finished.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvel::exec {

class BlockingPool {
 public:
  struct Options {
    int threads = 32;         // database connections and hash slots are fewer; waiting is cheap
    size_t maxQueued = 1024;  // tasks waiting for a thread before TrySubmit refuses
    std::string name = "blocking";
  };
  struct Stats {
    size_t running = 0, queued = 0;
    uint64_t completed = 0, refused = 0;
  };

  explicit BlockingPool(Options o);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues fn; false when the queue is full or the pool is shutting down.
  [[nodiscard]] bool TrySubmit(std::move_only_function<void()> fn);
  // Refuses new work, runs what was accepted, joins the threads. Idempotent.
  void Shutdown();
  Stats stats() const;
  const Options& options() const { return opts_; }

 private:
  void Run();

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t running_ = 0;
  uint64_t completed_ = 0, refused_ = 0;
  bool stopping_ = false;
};

}  // namespace korvel::exec
