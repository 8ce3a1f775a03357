#include "pkg/exec/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>

namespace korvel::exec {
namespace {

// Holds every thread of a pool until released, so the queue's bound can be
// observed without any timing.
struct Gate {
  std::latch entered;
  std::latch release{1};
  explicit Gate(int threads) : entered(threads) {}
  std::move_only_function<void()> Task() {
    return [this] {
      entered.count_down();
      release.wait();
    };
  }
};

TEST(BlockingPool, RefusesBeyondTheQueueAndRunsEveryAcceptedTaskOnce) {
  // Two threads plus three queue slots allow five accepted tasks; the sixth must be refused.
  BlockingPool pool({.threads = 2, .maxQueued = 3});
  Gate gate(2);
  ASSERT_TRUE(pool.TrySubmit(gate.Task()));
  ASSERT_TRUE(pool.TrySubmit(gate.Task()));
  // Once both gate tasks have entered, the workers are busy and the queue stays empty. The next
  // three submissions therefore fill it exactly.
  gate.entered.wait();

  std::atomic<int> runs{0};
  auto counted = [&runs] { runs.fetch_add(1); };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.TrySubmit(counted)) << i;
  // A refused task is destroyed unrun: its captured state must go away.
  auto witness = std::make_shared<int>(0);
  // If the refused task ever ran, runs would show the extra 100, so this also proves it never
  // runs.
  EXPECT_FALSE(pool.TrySubmit([w = witness, &runs] { runs.fetch_add(100); }));
  EXPECT_EQ(witness.use_count(), 1);
  auto s = pool.stats();
  EXPECT_EQ(s.running, 2u);
  EXPECT_EQ(s.queued, 3u);
  EXPECT_EQ(s.refused, 1u);

  gate.release.count_down();
  pool.Shutdown();
  // completed counts the two gate tasks plus the three counted tasks, giving 5.
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(pool.stats().completed, 5u);
}

TEST(BlockingPool, ShutdownRunsWhatWasAcceptedThenRefuses) {
  std::atomic<int> runs{0};
  BlockingPool pool({.threads = 1, .maxQueued = 100});
  Gate gate(1);
  ASSERT_TRUE(pool.TrySubmit(gate.Task()));
  gate.entered.wait();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.TrySubmit([&] { runs.fetch_add(1); }));
  // Shutdown joins the only worker, which is still blocked on the gate. It runs on another thread
  // so the main thread can release the gate; calling it here first would never return.
  std::thread closer([&] { pool.Shutdown(); });
  gate.release.count_down();
  closer.join();
  EXPECT_EQ(runs.load(), 50);
  EXPECT_FALSE(pool.TrySubmit([&] { runs.fetch_add(1); }));
  pool.Shutdown();  // again: harmless
  EXPECT_EQ(runs.load(), 50);
}

TEST(BlockingPool, TasksNeverRunOnTheSubmittingThread) {
  BlockingPool pool({.threads = 4, .maxQueued = 1000});
  std::atomic<int> onCaller{0};
  auto caller = std::this_thread::get_id();
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(pool.TrySubmit([&] {
      // Counts runs on the submitting thread rather than asserting inside the task, so a failure
      // is reported after Shutdown on the test thread.
      if (std::this_thread::get_id() == caller) onCaller.fetch_add(1);
    }));
  pool.Shutdown();
  EXPECT_EQ(onCaller.load(), 0);
  EXPECT_EQ(pool.stats().completed, 500u);
}

}  // namespace
}  // namespace korvel::exec
