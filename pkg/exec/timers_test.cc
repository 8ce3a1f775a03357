// The shared timer thread: rounds, stopping, and one task at a time.
#include "pkg/exec/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace korvel::exec {
namespace {

using namespace std::chrono_literals;

// Polls the predicate every 5ms for at most 1000 tries, about five seconds, then returns its final
// value so a late success still counts.
template <typename Pred>
bool Eventually(Pred p) {
  for (int i = 0; i < 1000 && !p(); ++i) std::this_thread::sleep_for(5ms);
  return p();
}

TEST(Timers, RunsAtStartThenEveryIntervalAndNeverTwoAtOnce) {
  Timers t;
  std::atomic<int> fast{0}, slow{0}, running{0}, overlaps{0};
  // Each body raises running on entry and lowers it on exit; a nonzero previous value means
  // another task was inside at the same time, which counts as an overlap.
  auto body = [&](std::atomic<int>& count) {
    return [&](std::stop_token) {
      if (running.fetch_add(1) != 0) ++overlaps;
      std::this_thread::sleep_for(1ms);
      ++count;
      running.fetch_sub(1);
    };
  };
  t.Every(2ms, body(fast));
  t.Every(1h, body(slow));
  EXPECT_TRUE(Eventually([&] { return fast.load() >= 5; }));
  t.Stop();
  EXPECT_EQ(slow.load(), 1) << "runs once at start, then waits its hour";
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(Timers, NotAtStartWaitsOneInterval) {
  Timers t;
  std::atomic<int> n{0};
  // With atStart false the first round is an hour away, so 20ms of waiting must see no round.
  t.Every(1h, [&](std::stop_token) { ++n; }, /*atStart=*/false);
  std::this_thread::sleep_for(20ms);
  t.Stop();
  EXPECT_EQ(n.load(), 0);
}

// Stop wakes a thread that waits an hour, lets a running round finish (the
// round sees the stop requested), and nothing runs afterwards.
TEST(Timers, StopWaitsForTheRunningRoundAndRunsNothingAfter) {
  Timers t;
  std::promise<void> entered;
  std::atomic<bool> sawStop{false};
  std::atomic<int> rounds{0};
  t.Every(1h, [&](std::stop_token) { ++rounds; });
  t.Every(1h, [&](std::stop_token stop) {
    // entered makes sure Stop is called while this round is inside its loop, so the test checks
    // that Stop waits for it.
    entered.set_value();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    sawStop = true;
  });
  entered.get_future().wait();
  t.Stop();
  EXPECT_TRUE(sawStop.load()) << "Stop returned while a round was still running";
  const int after = rounds.load();
  // Every after Stop is ignored, so even a 1ms task must leave rounds unchanged.
  t.Every(1ms, [&](std::stop_token) { ++rounds; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rounds.load(), after);
  t.Stop();  // idempotent
}

TEST(Timers, TasksMayScheduleMoreTasks) {
  Timers t;
  std::promise<void> inner;
  // The outer task calls Every from inside a running round; the inner task is due at once, and the
  // wait fails after ten seconds if that call blocks.
  t.Every(1h, [&](std::stop_token) { t.Every(1h, [&](std::stop_token) { inner.set_value(); }); });
  EXPECT_EQ(inner.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WaitForStop, ReturnsWhenStopIsRequested) {
  std::stop_source src;
  auto waiter = std::async(std::launch::async, [&] { WaitForStop(src.get_token()); });
  // A 20ms timeout shows WaitForStop is still blocked before the request.
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  src.request_stop();
  waiter.get();
}

}  // namespace
}  // namespace korvel::exec
