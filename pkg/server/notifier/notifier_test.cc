/*
 * Tests the notifier: fan-out to every queue of every node, dropping on a full queue without
 * slowing publishers, an idempotent unsubscribe that closes the queue, and publishers racing
 * subscribers that come and go.
 */
#include "pkg/server/notifier/notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace korvel::notifier {
namespace {

TEST(Notifier, EveryQueueOfEveryNodeGetsEachEvent) {
  Notifier n;
  // Two queues for "a" and one for "b" each receive their own copy; SubscriberCount counts queues,
  // not nodes.
  auto a1 = n.Subscribe("a"), a2 = n.Subscribe("a"), b = n.Subscribe("b");
  n.NotifyAll({kNodeAdded, "x"});
  for (auto* s : {&a1, &b, &a2}) {
    auto e = s->queue->TryPop();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Type, "NODE_ADDED");
    EXPECT_EQ(e->Payload, "x");
  }
  EXPECT_EQ(n.SubscriberCount(), 3u);
}

TEST(Notifier, FullQueueDropsWithoutBlockingPublishers) {
  Notifier n(100);
  std::atomic<int> wakes{0};
  auto slow = n.Subscribe("slow", [&] { ++wakes; });
  auto start = std::chrono::steady_clock::now();
  // Sends 1000 events into a queue of capacity 100: the first 100 are accepted, and the wake
  // callback runs only for those, so it counts 100.
  for (int i = 0; i < 1000; ++i) n.NotifyAll({kNetmapUpdate, std::to_string(i)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(slow.queue->Size(), 100u);
  EXPECT_EQ(wakes.load(), 100);
  EXPECT_EQ(slow.queue->TryPop()->Payload, "0") << "the oldest events stay; later ones are dropped";
}

TEST(Notifier, UnsubscribeIsIdempotentAndClosesTheQueue) {
  Notifier n;
  std::atomic<int> wakes{0};
  auto s = n.Subscribe("a", [&] { ++wakes; });
  s.unsubscribe();
  s.unsubscribe();
  EXPECT_TRUE(s.queue->Closed());
  // The first unsubscribe closes the queue and wakes it once; the second does nothing.
  EXPECT_EQ(wakes.load(), 1) << "closing wakes the reader once";
  EXPECT_EQ(n.SubscriberCount(), 0u);
  n.NotifyAll({kACLChanged, "m"});
  EXPECT_FALSE(s.queue->TryPop());
  EXPECT_FALSE(s.queue->Pop()) << "a closed queue never blocks";
}

TEST(Notifier, ConcurrentPublishersAndSubscribers) {
  Notifier n;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Publishers stop when the subscribers are done, or after a bounded number
  // of events: the hub's lock may let a stream of publishers hold off a
  // subscriber, and a slow (instrumented) run must still end.
  for (int p = 0; p < 4; ++p)
    threads.emplace_back([&] {
      for (int i = 0; i < 50000 && !stop; ++i) n.NotifyAll({kNetmapUpdate, "p"});
    });
  for (int s = 0; s < 4; ++s)
    threads.emplace_back([&, s] {
      for (int i = 0; i < 2000; ++i) {
        auto sub = n.Subscribe("n" + std::to_string(s));
        (void)sub.queue->TryPop();
        sub.unsubscribe();
      }
    });
  // Subscribers (threads from index 4 on) are joined first; then stop ends the publishers, whose
  // loops are also capped at 50000 events.
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  stop = true;
  for (size_t i = 0; i < 4; ++i) threads[i].join();
  // Every subscription was removed, so no queue is left registered.
  EXPECT_EQ(n.SubscriberCount(), 0u);
}

}  // namespace
}  // namespace korvel::notifier
