// Shared reads of a mesh: which reads serve which callers, and how many run.
#include "pkg/server/netmap/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

namespace korvel::server::netmap {
namespace {

using namespace std::chrono_literals;

// A reader that counts its reads and, when gated, holds each read until the
// test opens the gate, so the test decides what overlaps.
class GatedReads {
 public:
  SnapshotCache::Reader reader() {
    return [this](const std::string&, Snapshot& into) {
      std::unique_lock<std::mutex> l(mu_);
      ++started_;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_ > 0; });
      if (open_ != kAlwaysOpen) --open_;
      into.nodes = std::vector<NodeModel>{};
      into.policy = std::optional<acl::Policy>{};
    };
  }
  void Open(int n = 1) {
    std::lock_guard<std::mutex> l(mu_);
    open_ = open_ == kAlwaysOpen ? open_ : open_ + n;
    cv_.notify_all();
  }
  void OpenForGood() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = kAlwaysOpen;
    cv_.notify_all();
  }
  void WaitStarted(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard<std::mutex> l(mu_);
    return started_;
  }

 private:
  static constexpr int kAlwaysOpen = 1 << 30;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0, open_ = 0;
};

TEST(SnapshotCache, AReadIsReusedOnlyByCallersItServes) {
  GatedReads reads;
  reads.OpenForGood();
  std::atomic<uint64_t> published{3};
  SnapshotCache cache(reads.reader(), [&] { return published.load(); });

  auto first = cache.Get("m", 3);
  EXPECT_EQ(first->readSeq, 3u);
  EXPECT_EQ(first->readID, 1u);
  // Same event: shared. An older event: shared too (it began after it).
  EXPECT_EQ(cache.Get("m", 3), first);
  EXPECT_EQ(cache.Get("m", 1), first);
  // A later event, or a read mark taken after the read: a new read.
  published = 4;
  auto later = cache.Get("m", 4);
  EXPECT_NE(later, first);
  EXPECT_EQ(later->readSeq, 4u);
  const uint64_t mark = cache.ReadMark();
  auto marked = cache.Get("m", 0, mark);
  EXPECT_GT(marked->readID, mark);
  EXPECT_NE(marked, later);
  // Meshes never share.
  EXPECT_NE(cache.Get("other", 0), marked);
  EXPECT_EQ(reads.started(), 4);
}

TEST(SnapshotCache, CallersArrivingDuringATooEarlyReadShareOneNextRead) {
  GatedReads reads;
  std::atomic<uint64_t> published{1};
  SnapshotCache cache(reads.reader(), [&] { return published.load(); });

  // A read for event 1 is under way...
  auto early = std::async(std::launch::async, [&] { return cache.Get("m", 1); });
  reads.WaitStarted(1);
  // ...when event 2 is published and eight streams rebuild for it.
  published = 2;
  std::vector<std::future<std::shared_ptr<const Snapshot>>> late;
  for (int i = 0; i < 8; ++i) late.push_back(std::async(std::launch::async, [&] { return cache.Get("m", 2); }));
  std::this_thread::sleep_for(50ms);  // let them all queue; the count below does not depend on it
  EXPECT_EQ(reads.started(), 1) << "a second read ran beside the one under way";
  reads.OpenForGood();
  auto e = early.get();
  EXPECT_EQ(e->readSeq, 1u);
  std::shared_ptr<const Snapshot> shared;
  for (auto& f : late) {
    auto s = f.get();
    EXPECT_GE(s->readSeq, 2u);
    if (!shared) shared = s;
    EXPECT_EQ(s, shared) << "callers queued behind one read must share the next";
  }
  EXPECT_EQ(reads.started(), 2);
}

TEST(SnapshotCache, CallersServedByTheReadUnderWayWaitForIt) {
  GatedReads reads;
  SnapshotCache cache(reads.reader(), [] { return uint64_t{5}; });
  auto a = std::async(std::launch::async, [&] { return cache.Get("m", 5); });
  reads.WaitStarted(1);
  auto b = std::async(std::launch::async, [&] { return cache.Get("m", 5); });
  EXPECT_EQ(b.wait_for(50ms), std::future_status::timeout);
  reads.Open();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(reads.started(), 1);
}

TEST(SnapshotCache, TheLatestKeptIsTheReadThatBeganLast) {
  // Two reads of one mesh never overlap, so the later-begun one always
  // finishes last and replaces the earlier as the one kept.
  GatedReads reads;
  reads.OpenForGood();
  std::atomic<uint64_t> published{1};
  SnapshotCache cache(reads.reader(), [&] { return published.load(); });
  auto one = cache.Get("m", 1);
  published = 2;
  auto two = cache.Get("m", 2);
  EXPECT_LT(one->readID, two->readID);
  EXPECT_EQ(cache.Get("m", 0), two);
}

TEST(Snapshot, AttachmentIsMadeOnceAndSharedByEveryCaller) {
  Snapshot s;
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  std::atomic<const std::string*> seen[4] = {};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      seen[i] = &s.Attachment<std::string>([&] {
        ++made;
        return std::string("wire");
      });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (auto& p : seen) EXPECT_EQ(p.load(), seen[0].load());
  EXPECT_EQ(*seen[0].load(), "wire");
}

}  // namespace
}  // namespace korvel::server::netmap
