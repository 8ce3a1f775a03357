#include "pkg/exec/timers.h"

#include <algorithm>

namespace korvel::exec {

Timers::Timers() : thread_([this](std::stop_token) { Run(stop_.get_token()); }) {}

Timers::~Timers() { Stop(); }

void Timers::Every(std::chrono::nanoseconds interval, Task task, bool atStart) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_.stop_requested()) return;
    entries_.push_back({atStart ? Clock::now() : Clock::now() + interval, interval, std::move(task)});
  }
  cv_.notify_all();
}

void Timers::Stop() {
  stop_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Timers::Run(std::stop_token stop) {
  std::unique_lock<std::mutex> l(mu_);
  while (!stop.stop_requested()) {
    auto next = std::min_element(entries_.begin(), entries_.end(),
                                 [](const Entry& a, const Entry& b) { return a.due < b.due; });
    if (next == entries_.end()) {
      cv_.wait(l, stop, [&] { return !entries_.empty(); });
      continue;
    }
    const auto due = next->due;
    if (Clock::now() < due) {
      // Woken early by a new task (which may be due sooner) or by Stop.
      const size_t n = entries_.size();
      cv_.wait_until(l, stop, due, [&] { return entries_.size() != n; });
      continue;
    }
    // The task runs without the lock so that Every may be called from it;
    // entries are only ever appended, so the index stays valid.
    const size_t i = static_cast<size_t>(next - entries_.begin());
    Task task = entries_[i].task;
    l.unlock();
    task(stop);
    l.lock();
    // The next round is counted from the end of this one: a round that
    // overran its interval is not followed by a burst of catch-up rounds.
    entries_[i].due = Clock::now() + entries_[i].interval;
  }
}

void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, stop, [] { return false; });
}

}  // namespace korvel::exec
