#include "pkg/server/ipam/ipam.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "pkg/base/crypto.h"
#include "pkg/db/record.h"
#include "pkg/db/testing.h"
#include "pkg/server/models.h"

namespace korvel::ipam {
namespace {

TEST(Addresses, ParseAndFormat) {
  EXPECT_EQ(*ParseIPv4("100.64.0.7"), 0x64400007u);
  EXPECT_EQ(FormatIPv4(0x647FFFFF), "100.127.255.255");
  for (const char* bad : {"100.64.0", "100.64.0.07", "256.0.0.1", "1.2.3.4.5", "", "a.b.c.d", "1.2.3.4 "})
    EXPECT_FALSE(ParseIPv4(bad)) << bad;
  auto v6 = ParseStoredAddr("fd00::1");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(*v6);
  auto junk = ParseStoredAddr("nope");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "ParseAddr(\"nope\"): unable to parse IP");
  EXPECT_TRUE(isUniqueViolation(Error("ERROR: x (SQLSTATE 23505)")));
  EXPECT_TRUE(isUniqueViolation(Error("UNIQUE constraint failed: node_models.pub_key")));
  EXPECT_FALSE(isUniqueViolation(Error()));
  EXPECT_FALSE(isUniqueViolation(Error("disk full")));
}

TEST(Addresses, IPv6DerivedFromTheKeyOnly) {
  Allocator a(nullptr);
  auto x = a.AllocateIPv6("m1", "key");
  auto y = a.AllocateIPv6("m2", "key");
  ASSERT_TRUE(x && y);
  EXPECT_EQ(*x, *y);
  std::string h = Sha256Hex("key");
  auto strip = [](std::string s) {
    while (s.size() > 1 && s[0] == '0') s.erase(0, 1);
    return s;
  };
  EXPECT_EQ(*x, "fd7a:115c:a1e0::" + strip(h.substr(0, 4)) + ":" + strip(h.substr(4, 4)) + ":" + strip(h.substr(8, 4)));
}

class Allocation : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server::MigrateAll(*db_));
    store_ = std::make_shared<DatabaseIPStore>();
    alloc_ = std::make_shared<Allocator>(store_);
  }
  void AddNode(const std::string& key, const std::string& mesh, const std::string& ip = "", Time seen = Time()) {
    server::NodeModel n;
    n.ID = n.PubKey = key;
    n.MeshID = mesh;
    n.IPAddress = ip;
    n.LastSeen = seen;
    ASSERT_TRUE(db::Insert(*db_, n));
  }
  std::string IPOf(const std::string& key) {
    return db_->QueryRow("SELECT ip_address FROM node_models WHERE id = ?", {key})->Text(0);
  }
  std::shared_ptr<DatabaseIPStore> store_;
  std::shared_ptr<Allocator> alloc_;
};

TEST_P(Allocation, LowestFreeAddressPerMeshAndStable) {
  AddNode("a", "m");
  AddNode("b", "m");
  AddNode("c", "other");
  MeshIPAM ipam(alloc_);
  EXPECT_EQ(*ipam.AllocateIP(*db_, "m", "a", "host-a"), "100.64.0.1");
  EXPECT_EQ(*ipam.AllocateIP(*db_, "m", "b", ""), "100.64.0.2");
  EXPECT_EQ(*ipam.AllocateIP(*db_, "other", "c", ""), "100.64.0.1") << "meshes are separate spaces";
  EXPECT_EQ(*ipam.AllocateIP(*db_, "m", "a", ""), "100.64.0.1") << "a held address is kept";
  AddNode("gap", "g", "100.64.0.1");
  AddNode("gap3", "g", "100.64.0.3");
  AddNode("new", "g");
  EXPECT_EQ(*ipam.AllocateIP(*db_, "g", "new", ""), "100.64.0.2");
  auto missing = ipam.AllocateIP(*db_, "m", "ghost", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to save allocation: node ghost not registered in mesh m");
}

// Reports every address below the reserved one as held without storing
// millions of rows; recording goes to the real database.
class AlmostFullStore : public DatabaseIPStore {
 public:
  Result<std::vector<uint32_t>> GetAllAllocatedIPs(db::Querier&, const std::string&) override {
    std::vector<uint32_t> held;
    for (uint32_t a = kPoolStart + 1; a < kReserved; ++a) held.push_back(a);
    return held;
  }
};

TEST_P(Allocation, SkipsTheReservedAddressOnly) {
  AddNode("next", "big");
  Allocator a(std::make_shared<AlmostFullStore>());
  EXPECT_EQ(FormatIPv4(*a.AllocateIPv4(*db_, "big", "next", "")), "100.100.100.101");
  EXPECT_EQ(IPOf("next"), "100.100.100.101");
}

TEST_P(Allocation, BadStoredAddressFailsTheMesh) {
  // A comma inside a stored value must not pass for two addresses.
  for (std::string bad : {"not-an-ip", "100.64.0.1,100.64.0.2"}) {
    const std::string mesh = "bad-" + std::to_string(bad.size());
    AddNode(mesh + "x", mesh, bad);
    AddNode(mesh + "v", mesh, "100.64.0.3");
    AddNode(mesh + "y", mesh);
    auto r = alloc_->AllocateIPv4(*db_, mesh, mesh + "y", "");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "failed to list allocated IPs: invalid stored IP \"" + bad + "\": ParseAddr(\"" +
                                       bad + "\"): unable to parse IP");
  }
}

// Stored addresses of every form the column has held: an IPv4-mapped
// address holds its IPv4 address, an IPv6 address holds none.
TEST_P(Allocation, StoredAddressesOfEveryForm) {
  AddNode("a", "forms", "100.64.0.1");
  AddNode("b", "forms", "::ffff:100.64.0.2");
  AddNode("c", "forms", "fd7a:115c:a1e0::1");
  AddNode("d", "forms", "100.64.0.4");
  AddNode("e", "forms");
  AddNode("f", "forms");
  auto held = store_->GetAllAllocatedIPs(*db_, "forms");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(*held, (std::vector<uint32_t>{kPoolStart + 1, kPoolStart + 2, kPoolStart + 4}));
  EXPECT_EQ(FormatIPv4(*alloc_->AllocateIPv4(*db_, "forms", "e", "")), "100.64.0.3");
  EXPECT_EQ(FormatIPv4(*alloc_->AllocateIPv4(*db_, "forms", "f", "")), "100.64.0.5");
  auto none = store_->GetAllAllocatedIPs(*db_, "empty");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// Another writer (a second server process) takes each candidate just before
// this allocator records it.
// Reads through to the database; the stand-ins below change only how an
// address is recorded.
class RecordingStandIn : public Store {
 public:
  Result<uint32_t> GetNodeIP(db::Querier& q, const std::string& m, const std::string& k) override {
    return real_.GetNodeIP(q, m, k);
  }
  Result<std::vector<uint32_t>> GetAllAllocatedIPs(db::Querier& q, const std::string& m) override {
    return real_.GetAllAllocatedIPs(q, m);
  }
  void PrefetchAllocatedIPs(db::Querier& q, const std::string& m) override { real_.PrefetchAllocatedIPs(q, m); }

 protected:
  DatabaseIPStore real_;
};

class RacingStore : public RecordingStandIn {
 public:
  RacingStore(std::shared_ptr<db::Db> db, int steals) : db_(db), steals_(steals) {}
  Status AllocateIP(db::Querier& q, const std::string& m, const std::string& k, uint32_t a) override {
    if (steals_-- > 0) {
      server::NodeModel n;
      n.ID = n.PubKey = m + "-intruder-" + std::to_string(a);
      n.MeshID = m;
      n.IPAddress = FormatIPv4(a);
      if (auto st = db::Insert(*db_, n); !st) return st;
    }
    return real_.AllocateIP(q, m, k, a);
  }

 private:
  std::shared_ptr<db::Db> db_;
  int steals_;
};

TEST_P(Allocation, CollisionsMoveOnUntilTheLimit) {
  AddNode("n", "race");
  Allocator a(std::make_shared<RacingStore>(db_, 255));
  auto got = a.AllocateIPv4(*db_, "race", "n", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(FormatIPv4(*got), FormatIPv4(kPoolStart + 256));
  AddNode("m", "race2");
  Allocator b(std::make_shared<RacingStore>(db_, 256));
  auto fail = b.AllocateIPv4(*db_, "race2", "m", "");
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().message(), "gave up after 256 address collisions: ip already allocated to another node");
  EXPECT_TRUE(fail.error().Is(ErrIPAlreadyAllocated));
  EXPECT_EQ(IPOf("m"), "") << "a failed allocation leaves the node without an address";
}

// Another process that registers in bursts: before each of the first
// `bursts` attempts of this allocator it takes the next ten addresses,
// starting with the candidate.
class BurstStore : public RecordingStandIn {
 public:
  BurstStore(std::shared_ptr<db::Db> db, int bursts) : db_(db), bursts_(bursts) {}
  Status AllocateIP(db::Querier& q, const std::string& m, const std::string& k, uint32_t a) override {
    if (bursts_-- > 0) {
      for (uint32_t i = std::max(a, next_); i < std::max(a, next_) + 10; ++i) {
        server::NodeModel n;
        n.ID = n.PubKey = m + "-burst-" + std::to_string(i);
        n.MeshID = m;
        n.IPAddress = FormatIPv4(i);
        if (auto st = db::Insert(*db_, n); !st) return st;
      }
      next_ = std::max(a, next_) + 10;
    }
    return real_.AllocateIP(q, m, k, a);
  }

 private:
  std::shared_ptr<db::Db> db_;
  int bursts_;
  uint32_t next_ = 0;
};

// Stepping on by one address per collision trailed such a process until the
// collision limit (seen with two instances registering into one mesh); a
// collision now reads the held addresses again and jumps past them.
TEST_P(Allocation, ACollisionCatchesUpWithAFasterProcess) {
  AddNode("slow", "burst");
  Allocator a(std::make_shared<BurstStore>(db_, 30));
  auto got = a.AllocateIPv4(*db_, "burst", "slow", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(FormatIPv4(*got), FormatIPv4(kPoolStart + 1 + 300));
}

TEST_P(Allocation, ConcurrentAllocationsAreDistinct) {
  constexpr int kThreads = 8, kEach = 10;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) AddNode("k" + std::to_string(t) + "-" + std::to_string(i), "busy");
  // Two allocators over two database handles stand for two server processes.
  auto db2 = db::Db::Open(GetParam(), tdb_->dsn());
  ASSERT_TRUE(db2);
  auto other = std::make_shared<Allocator>(std::make_shared<DatabaseIPStore>());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Allocator& a = t % 2 ? *other : *alloc_;
      db::Db& handle = t % 2 ? **db2 : *db_;
      for (int i = 0; i < kEach; ++i) {
        auto r = a.AllocateIPv4(handle, "busy", "k" + std::to_string(t) + "-" + std::to_string(i), "");
        if (!r) {
          ++failures;
          ADD_FAILURE() << r.error().message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto rows = db_->Query("SELECT ip_address FROM node_models WHERE mesh_id = 'busy'");
  std::set<std::string> ips;
  for (auto& r : *rows) ips.insert(r.Text(0));
  EXPECT_EQ(ips.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_FALSE(ips.count(""));
}

// Registration records a node and its address in one transaction: an
// address chosen there stays reserved in the process until the transaction
// ended, so concurrent registrations (here also through a second handle and
// allocator, standing for another process) never get the same address, and
// every one commits.
TEST_P(Allocation, AllocationsInsideConcurrentTransactionsAreDistinct) {
  constexpr int kThreads = 8, kEach = 10;
  auto db2 = db::Db::Open(GetParam(), tdb_->dsn());
  ASSERT_TRUE(db2);
  auto other = std::make_shared<Allocator>(std::make_shared<DatabaseIPStore>());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Allocator& a = t % 2 ? *other : *alloc_;
      db::Db& handle = t % 2 ? **db2 : *db_;
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        Allocator::Hold hold;
        auto st = handle.Tx([&](db::Querier& q) -> Status {
          server::NodeModel n;
          n.ID = n.PubKey = key;
          n.MeshID = "txbusy";
          if (auto s = db::Insert(q, n); !s) return s;
          auto r = a.AllocateIPv4(q, "txbusy", key, "", &hold);
          if (!r) return Fail(r.error());
          return {};
        });
        if (!st) {
          ++failures;
          ADD_FAILURE() << st.error().message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto rows = db_->Query("SELECT ip_address FROM node_models WHERE mesh_id = 'txbusy'");
  ASSERT_TRUE(rows);
  std::set<std::string> ips;
  for (auto& r : *rows) ips.insert(r.Text(0));
  EXPECT_EQ(rows->size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(ips.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_FALSE(ips.count(""));
  EXPECT_TRUE(ips.count("100.64.0.1"));
}

// Runs `between` once, right after the first read of the held addresses
// returned, and counts the recording attempts.
class InterleavingStore : public RecordingStandIn {
 public:
  Result<std::vector<uint32_t>> GetAllAllocatedIPs(db::Querier& q, const std::string& m) override {
    auto held = real_.GetAllAllocatedIPs(q, m);
    if (auto f = std::exchange(between, nullptr)) f();
    return held;
  }
  Status AllocateIP(db::Querier& q, const std::string& m, const std::string& k, uint32_t a) override {
    ++attempts;
    return real_.AllocateIP(q, m, k, a);
  }
  std::function<void()> between;
  int attempts = 0;
};

// Another registration of this process commits an address and lets go of
// it after this one read the held addresses: the read does not show it, and
// trying it anyway would be a collision (on PostgreSQL a wait for the other's
// commit first).
TEST_P(Allocation, AnAddressCommittedAfterTheReadIsNotTriedAgain) {
  AddNode("early", "m");
  AddNode("late", "m");
  auto store = std::make_shared<InterleavingStore>();
  Allocator a(store);
  store->between = [&] {
    Allocator::Hold hold;
    auto got = a.AllocateIPv4(*db_, "m", "early", "", &hold);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(FormatIPv4(*got), "100.64.0.1");
  };
  auto got = a.AllocateIPv4(*db_, "m", "late", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(FormatIPv4(*got), "100.64.0.2");
  EXPECT_EQ(store->attempts, 2) << "one recording each, no collision";
  AddNode("next", "m");
  EXPECT_EQ(FormatIPv4(*a.AllocateIPv4(*db_, "m", "next", "")), "100.64.0.3")
      << "nothing of the earlier race is left behind";
  ASSERT_TRUE(db_->Exec("DELETE FROM node_models WHERE id = 'early'"));
  AddNode("again", "m");
  EXPECT_EQ(FormatIPv4(*a.AllocateIPv4(*db_, "m", "again", "")), "100.64.0.1") << "a freed address is free again";
}

// The same race when the read was announced ahead and travelled with an
// earlier statement: the read began when it was announced.
TEST_P(Allocation, AnAddressCommittedAfterAReadAnnouncedAheadIsNotTried) {
  if (GetParam() == db::Driver::kSQLite) GTEST_SKIP() << "one writer at a time; reads are never sent ahead";
  AddNode("early", "ahead");
  AddNode("late", "ahead");
  auto store = std::make_shared<InterleavingStore>();
  Allocator a(store);
  Allocator::Hold hold;
  std::string got;
  auto st = db_->Tx([&](db::Querier& q) -> Status {
    a.ReadAhead(q, "ahead", hold);
    // The announced read travels with this statement.
    if (auto one = q.QueryInt("SELECT 1"); !one) return Fail(one.error());
    {
      Allocator::Hold other;
      auto first = a.AllocateIPv4(*db_, "ahead", "early", "", &other);
      if (!first) return Fail(first.error());
      if (FormatIPv4(*first) != "100.64.0.1") return Fail("the other allocation got " + FormatIPv4(*first));
    }
    const int before = store->attempts;
    auto r = a.AllocateIPv4(q, "ahead", "late", "", &hold, /*unaddressed=*/true);
    if (!r) return Fail(r.error());
    got = FormatIPv4(*r);
    if (store->attempts - before != 1) return Fail("collided " + std::to_string(store->attempts - before - 1));
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got, "100.64.0.2");
  hold.Release();
  AddNode("next", "ahead");
  EXPECT_EQ(FormatIPv4(*a.AllocateIPv4(*db_, "ahead", "next", "")), "100.64.0.3")
      << "nothing of the earlier race is left behind";
}

TEST_P(Allocation, ARolledBackAllocationFreesItsAddress) {
  for (int round = 0; round < 2; ++round) {
    Allocator::Hold hold;
    std::string got;
    auto st = db_->Tx([&](db::Querier& q) -> Status {
      server::NodeModel n;
      n.ID = n.PubKey = "rb" + std::to_string(round);
      n.MeshID = "rbm";
      if (auto s = db::Insert(q, n); !s) return s;
      auto r = alloc_->AllocateIPv4(q, "rbm", n.ID, "", &hold);
      if (!r) return Fail(r.error());
      got = FormatIPv4(*r);
      return round == 0 ? Fail("the registration failed after its address was chosen") : Status{};
    });
    EXPECT_EQ(got, "100.64.0.1") << "round " << round;
    EXPECT_EQ(static_cast<bool>(st), round == 1);
  }
  EXPECT_EQ(IPOf("rb1"), "100.64.0.1");
}

// PostgreSQL ends a transaction at its first failed statement; a collision
// inside registration's transaction must undo only the attempt and leave
// the transaction usable. (SQLite undoes just the failed statement; the
// intruder here writes through a second connection, which SQLite's single
// writer cannot take while the transaction is open.)
TEST_P(Allocation, ACollisionInsideATransactionUndoesOnlyThatAttempt) {
  if (GetParam() == db::Driver::kSQLite) GTEST_SKIP() << "one writer at a time";
  Allocator a(std::make_shared<RacingStore>(db_, 3));
  Allocator::Hold hold;
  std::string got;
  auto st = db_->Tx([&](db::Querier& q) -> Status {
    server::NodeModel n;
    n.ID = n.PubKey = "inside";
    n.MeshID = "txrace";
    if (auto s = db::Insert(q, n); !s) return s;
    auto r = a.AllocateIPv4(q, "txrace", "inside", "", &hold);
    if (!r) return Fail(r.error());
    got = FormatIPv4(*r);
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got, FormatIPv4(kPoolStart + 4));
  EXPECT_EQ(IPOf("inside"), got) << "the node row written before the collisions committed with its address";
}

TEST_P(Allocation, InsertUnlessTakenRefusesOnlyTheNamedIndexesConflicts) {
  AddNode("a", "m", "100.64.0.1");
  server::NodeModel n;
  n.ID = n.PubKey = "b";
  n.MeshID = "m";
  n.IPAddress = "100.64.0.1";
  auto taken = db::InsertUnlessTaken(*db_, n, "idx_node_mesh_ip");
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_FALSE(*taken);
  EXPECT_EQ(db_->QueryInt("SELECT COUNT(*) FROM node_models WHERE id = 'b'").value_or(-1), 0);
  n.MeshID = "other";
  auto elsewhere = db::InsertUnlessTaken(*db_, n, "idx_node_mesh_ip");
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  EXPECT_TRUE(*elsewhere) << "the same address in another mesh";
  n.IPAddress = "100.64.0.9";
  EXPECT_FALSE(db::InsertUnlessTaken(*db_, n, "idx_node_mesh_ip")) << "a second row with b's key is an error";
  EXPECT_FALSE(db::InsertUnlessTaken(*db_, n, "idx_node_models_mesh_id")) << "not a unique index";
}

// A new node's row is written with its address in one statement. When
// another transaction (another instance) is writing a row with the same
// address, the insert waits for it: once it commits the address counts as
// taken and the next one is used, once it rolls back the address is free;
// either way the caller's transaction goes on.
TEST_P(Allocation, ANewRowWaitsForAnotherWriterOfItsAddressAndKeepsItsTransaction) {
  if (GetParam() == db::Driver::kSQLite) GTEST_SKIP() << "one writer at a time";
  struct Case {
    const char* name;
    bool otherCommits;
    const char* want;
  };
  const Case cases[] = {{"the other commits", true, "100.64.0.2"}, {"the other rolls back", false, "100.64.0.1"}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mesh = "wait" + std::to_string(++round);
    std::promise<void> written;
    std::thread other([&] {
      auto st = db_->Tx([&](db::Querier& q) -> Status {
        server::NodeModel n;
        n.ID = n.PubKey = mesh + "-other";
        n.MeshID = mesh;
        n.IPAddress = "100.64.0.1";
        if (auto s = db::Insert(q, n); !s) return s;
        written.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return c.otherCommits ? Status() : Fail("rolled back on purpose");
      });
      EXPECT_EQ(static_cast<bool>(st), c.otherCommits);
    });
    written.get_future().wait();
    Allocator::Hold hold;
    MeshIPAM ipam(alloc_);
    std::string got;
    auto st = db_->Tx([&](db::Querier& q) -> Status {
      server::NodeModel n;
      n.ID = n.PubKey = mesh + "-mine";
      n.MeshID = mesh;
      auto a = ipam.AllocateWith(q, mesh, &hold, [&](const std::string& addr) -> Result<bool> {
        n.IPAddress = addr;
        return db::InsertUnlessTaken(q, n, "idx_node_mesh_ip");
      });
      if (!a) return Fail(a.error());
      got = *a;
      // The transaction is still usable.
      auto again = q.QueryInt("SELECT COUNT(*) FROM node_models WHERE mesh_id = ?", {mesh});
      if (!again) return Fail(again.error());
      return {};
    });
    other.join();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(IPOf(mesh + "-mine"), c.want);
  }
}

TEST_P(Allocation, RepairKeepsTheMostRecentlySeen) {
  // The unique index would refuse duplicates: drop it to build the damaged
  // state an older database may hold.
  ASSERT_TRUE(db_->Exec("DROP INDEX idx_node_mesh_ip"));
  Time now = Time::FromUnix(1800000000);
  AddNode("old", "m", "100.64.0.5", now.Add(-std::chrono::hours(2)));
  AddNode("newest", "m", "100.64.0.5", now);
  AddNode("mid", "m", "100.64.0.5", now.Add(-std::chrono::hours(1)));
  AddNode("fine", "m", "100.64.0.6", now);
  auto [found, err] = RepairDuplicateAllocations(*db_);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].MeshID, "m");
  EXPECT_EQ(found[0].IPAddress, "100.64.0.5");
  EXPECT_EQ(found[0].Nodes, 3);
  EXPECT_EQ(IPOf("newest"), "100.64.0.5");
  EXPECT_EQ(IPOf("old"), "");
  EXPECT_EQ(IPOf("mid"), "");
  EXPECT_EQ(IPOf("fine"), "100.64.0.6");
  ASSERT_TRUE(server::MigrateAll(*db_)) << "the index can be created again";
}

KORVEL_DB_TEST_SUITE(Allocation);

TEST(Repair, NewDatabaseHasNothingToRepair) {
  db::testing::TestDatabase tdb(db::Driver::kSQLite);
  auto d = db::Db::Open(db::Driver::kSQLite, tdb.dsn());
  auto [found, err] = RepairDuplicateAllocations(**d);
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace korvel::ipam
