/*
 * Runs submitted tasks on a fixed set of worker threads that share one mutex-guarded deque.
 * TrySubmit appends under the lock and wakes one worker. Each worker pops from the front, runs the
 * task unlocked and updates the counters. Shutdown sets stopping_, wakes all workers and joins
 * them. Workers exit only when stopping and the queue is empty, so queued tasks still run.
 */
#include "pkg/exec/pool.h"

#include <pthread.h>
#include <signal.h>

namespace korvel::exec {

BlockingPool::BlockingPool(Options o) : opts_(std::move(o)) {
  if (opts_.threads < 1) opts_.threads = 1;
  // Signals belong to the process's one signal thread.
  sigset_t all, old;
  sigfillset(&all);
  // New threads inherit the creating thread's signal mask, so every worker starts with all signals
  // blocked; the caller's own mask is restored afterwards.
  pthread_sigmask(SIG_BLOCK, &all, &old);
  threads_.reserve(static_cast<size_t>(opts_.threads));
  for (int i = 0; i < opts_.threads; ++i) threads_.emplace_back([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

BlockingPool::~BlockingPool() { Shutdown(); }

bool BlockingPool::TrySubmit(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= opts_.maxQueued) {
      ++refused_;
      return false;
    }
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

void BlockingPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    fn();
    fn = nullptr;  // captured state is released outside the lock as well
    lock.lock();
    --running_;
    ++completed_;
  }
}

void BlockingPool::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

BlockingPool::Stats BlockingPool::stats() const {
  std::lock_guard lock(mu_);
  return {running_, queue_.size(), completed_, refused_};
}

}  // namespace korvel::exec
