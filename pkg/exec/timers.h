// Periodic upkeep of a process (janitors, state saves) on one thread.
//
// Each janitor used to own a thread that slept between rounds and a
// cancellation object of its own; stopping the process meant waking each of
// them a different way. Here every periodic task shares one thread, and
// stopping is one std::stop_source: Stop() wakes the thread at once, a task
// that is running finishes its round (it may look at the stop_token it is
// given to cut a long round short), and no task runs again.
//
// Tasks run one at a time, in the order they are due. They may wait (the
// database), so they must never run on a network thread; a slow round only
// delays the others' next round.
//
// Invariants:
// - A task runs at most once per interval, never concurrently with itself
//   or another task of the same Timers.
// - After Stop() returns, no task is running and none will run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace korvel::exec {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void(std::stop_token)>;

  Timers();
  ~Timers();  // Stop()
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs task every interval, the first time at once (or after one interval
  // when atStart is false). Ignored after Stop().
  void Every(std::chrono::nanoseconds interval, Task task, bool atStart = true);
  // Stops the thread: wakes it, waits for a running task, runs none again.
  // Idempotent.
  void Stop();
  std::stop_token token() const { return stop_.get_token(); }

 private:
  struct Entry {
    Clock::time_point due;
    std::chrono::nanoseconds interval;
    Task task;
  };
  void Run(std::stop_token stop);

  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Entry> entries_;
  std::jthread thread_;
};

// Blocks until stop is requested.
void WaitForStop(std::stop_token stop);

}  // namespace korvel::exec
