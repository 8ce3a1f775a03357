// Open StreamNetmap calls: they hold no thread while they wait.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/exec/pool.h"
#include "pkg/server/grpc/frame.h"
#include "pkg/server/netmap/budget.h"
#include "pkg/server/netmap/service.h"

namespace korvel::server {

// A small pool of workers for netmap builds, so that open streams hold no
// thread while they wait for changes.
class Executor {
 public:
  explicit Executor(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~Executor() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu_);
      tasks_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// Stream admissions handed to the blocking pool and not yet run. They refer
// to the service, which therefore waits for them before it goes.
class Admissions {
 public:
  class Ticket {
   public:
    explicit Ticket(Admissions* a) : a_(a) {}
    Ticket(Ticket&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
    Ticket(const Ticket&) = delete;
    ~Ticket() {
      if (!a_) return;
      std::lock_guard<std::mutex> l(a_->mu_);
      if (--a_->n_ == 0) a_->cv_.notify_all();
    }

   private:
    Admissions* a_;
  };
  Ticket Enter() {
    std::lock_guard<std::mutex> l(mu_);
    ++n_;
    return Ticket(this);
  }
  ~Admissions() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t n_ = 0;
};

// What the streams of one service share. Everything outlives the streams'
// tasks: the service waits for admissions, the executor drains its tasks.
struct StreamEnv {
  const Frame& frame;
  netmap::Service& netmaps;
  Executor& exec;
  netmap::Budget& budget;
  exec::BlockingPool* blocking;  // null: admission on the calling thread (tests)
  Admissions& admissions;
};

// Opens a StreamNetmap call; its credentials are checked on the blocking
// pool (a full pool answers UNAVAILABLE).
grpc::ServerWriteReactor<grpc::ByteBuffer>* StartNetmapStream(const StreamEnv& env, grpc::CallbackServerContext* c);

}  // namespace korvel::server
