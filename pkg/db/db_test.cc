#include "pkg/db/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/db/record.h"
#include "pkg/db/testing.h"

namespace korvel::db {
namespace {

using testing::DbTest;

struct Widget {
  std::string ID;
  std::string MeshID;
  std::string IPAddress;
  bool Enabled = false;
  int64_t Count = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> ExpiresAt;

  static const db::Schema<Widget>& Schema() {
    static const db::Schema<Widget> s("Widget",
                                      {
                                          {"ID", &Widget::ID, {.primary = true}},
                                          {"MeshID", &Widget::MeshID, {.index = true}},
                                          {"IPAddress", &Widget::IPAddress},
                                          {"Enabled", &Widget::Enabled, {.notNull = true, .defaultSQL = "false"}},
                                          {"Count", &Widget::Count},
                                          {"CreatedAt", &Widget::CreatedAt},
                                          {"UpdatedAt", &Widget::UpdatedAt},
                                          {"ExpiresAt", &Widget::ExpiresAt},
                                      },
                                      {{"idx_widget_mesh_ip", {"mesh_id", "ip_address"}, true, "ip_address <> ''"}});
    return s;
  }
};

struct Ticket {
  int64_t ID = 0;
  std::string Email;
  static const db::Schema<Ticket>& Schema() {
    static const db::Schema<Ticket> s("Ticket",
                                      {{"ID", &Ticket::ID, {.primary = true, .counter = true}},
                                       {"Email", &Ticket::Email, {.notNull = true, .unique = true, .size = 254}}});
    return s;
  }
};

TEST(Naming, TablesAndColumns) {
  struct Case {
    const char* in;
    const char* want;
  } tables[] = {{"NodeModel", "node_models"},
                {"WaitlistEntry", "waitlist_entries"},
                {"AccountIdentity", "account_identities"},
                {"EmailOTP", "email_otps"},
                {"MeshSettings", "mesh_settings"},
                {"AccountPreferences", "account_preferences"},
                {"User", "users"},
                {"ACLPolicyModel", "acl_policy_models"},
                {"AuditEvent", "audit_events"},
                {"AccountSession", "account_sessions"}};
  for (const auto& c : tables) EXPECT_EQ(TableName(c.in), c.want);
  struct Case2 {
    const char* in;
    const char* want;
  } cols[] = {{"MeshID", "mesh_id"},
              {"IPAddress", "ip_address"},
              {"OSVersion", "os_version"},
              {"TOTPSecret", "totp_secret"},
              {"LastTOTPStep", "last_totp_step"},
              {"DefaultSSHUser", "default_ssh_user"},
              {"ID", "id"},
              {"OS", "os"},
              {"User", "user"},
              {"SessionTokenHash", "session_token_hash"},
              {"AuthKeyID", "auth_key_id"}};
  for (const auto& c : cols) EXPECT_EQ(SnakeCase(c.in), c.want);
}

TEST(Placeholders, DollarFormSkipsQuotedText) {
  EXPECT_EQ(ToDollarPlaceholders("SELECT * FROM t WHERE a = ? AND b = '?' AND \"c?\" = ?"),
            "SELECT * FROM t WHERE a = $1 AND b = '?' AND \"c?\" = $2");
}

class Persistence : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Migrate(*db_, Widget::Schema().def()));
    ASSERT_TRUE(Migrate(*db_, Ticket::Schema().def()));
  }
};

TEST_P(Persistence, RoundTripKeepsTypesZeroTimeAndNull) {
  Widget w{.ID = "w1", .MeshID = "m", .IPAddress = "", .Enabled = true, .Count = -5};
  w.ExpiresAt = Time::FromUnix(1700000000, 123456000);
  ASSERT_TRUE(Insert(*db_, w));
  EXPECT_FALSE(w.CreatedAt.IsZero());
  Widget z{.ID = "w2", .MeshID = "m"};
  z.CreatedAt = Time::FromUnix(1600000000, 0);
  ASSERT_TRUE(Insert(*db_, z));
  EXPECT_EQ(z.CreatedAt, Time::FromUnix(1600000000, 0)) << "a time set before insert is kept";

  auto got = First<Widget>(*db_, "\"id\" = ?", {std::string("w1")});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Enabled);
  EXPECT_EQ(got->Count, -5);
  ASSERT_TRUE(got->ExpiresAt);
  EXPECT_EQ(*got->ExpiresAt, Time::FromUnix(1700000000, 123456000)) << "microseconds survive";
  EXPECT_EQ(got->CreatedAt.Unix(), w.CreatedAt.Unix());

  auto got2 = First<Widget>(*db_, "\"id\" = ?", {std::string("w2")});
  ASSERT_TRUE(got2);
  EXPECT_FALSE(got2->ExpiresAt) << "NULL stays distinct from a time";

  Widget zero{.ID = "w3", .MeshID = "m2"};
  zero.ExpiresAt = Time();
  ASSERT_TRUE(Insert(*db_, zero));
  auto got3 = First<Widget>(*db_, "\"id\" = ?", {std::string("w3")});
  ASSERT_TRUE(got3 && got3->ExpiresAt);
  EXPECT_TRUE(got3->ExpiresAt->IsZero()) << "the zero time is not NULL";
}

TEST_P(Persistence, TimesCompareChronologically) {
  Time base = Time::FromUnix(1700000000, 0);
  const Time times[] = {Time(), base.Add(std::chrono::microseconds(1)), base, base.Add(std::chrono::hours(-1000000))};
  for (int i = 0; i < 4; ++i) {
    Widget w{.ID = "t" + std::to_string(i), .MeshID = "m"};
    w.ExpiresAt = times[i];
    ASSERT_TRUE(Insert(*db_, w));
  }
  auto later = Find<Widget>(*db_, "\"expires_at\" > ?", {base}, "\"expires_at\" ASC");
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].ID, "t1");
  auto ordered = Find<Widget>(*db_, "", {}, "\"expires_at\" ASC");
  ASSERT_TRUE(ordered);
  std::vector<std::string> ids;
  for (auto& w : *ordered) ids.push_back(w.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"t0", "t3", "t2", "t1"}));
}

TEST_P(Persistence, NotFoundFirstInKeyOrderAndSave) {
  auto none = First<Widget>(*db_, "\"mesh_id\" = ?", {std::string("nope")});
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotFound(none.error()));
  for (std::string id : {"c", "a", "b"}) {
    Widget w{.ID = id, .MeshID = "m"};
    ASSERT_TRUE(Insert(*db_, w));
  }
  auto first = First<Widget>(*db_, "\"mesh_id\" = ?", {std::string("m")});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, "a");

  Widget a = *first;
  a.Count = 42;
  Time before = a.UpdatedAt;
  ASSERT_TRUE(Save(*db_, a));
  EXPECT_GT(a.UpdatedAt, before);
  Widget fresh{.ID = "new", .MeshID = "m"};
  ASSERT_TRUE(Save(*db_, fresh)) << "save inserts a missing row";
  EXPECT_EQ(*Count<Widget>(*db_), 4);
  EXPECT_EQ(First<Widget>(*db_, "\"id\" = ?", {std::string("a")})->Count, 42);
}

TEST_P(Persistence, ConditionalUpdateReportsRowsAndUniqueIndexes) {
  Widget w{.ID = "n1", .MeshID = "m", .IPAddress = "100.64.0.1"};
  ASSERT_TRUE(Insert(*db_, w));
  auto changed = db_->Exec("UPDATE \"widgets\" SET \"enabled\" = ? WHERE \"id\" = ? AND \"enabled\" = ?",
                           {true, std::string("n1"), false});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 1);
  changed = db_->Exec("UPDATE \"widgets\" SET \"enabled\" = ? WHERE \"id\" = ? AND \"enabled\" = ?",
                      {true, std::string("n1"), false});
  EXPECT_EQ(*changed, 0);

  Widget dup{.ID = "n2", .MeshID = "m", .IPAddress = "100.64.0.1"};
  auto st = Insert(*db_, dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsUniqueViolation(st.error())) << st.error().message();
  Widget other{.ID = "n3", .MeshID = "m2", .IPAddress = "100.64.0.1"};
  EXPECT_TRUE(Insert(*db_, other)) << "same address in another mesh";
  Widget e1{.ID = "n4", .MeshID = "m"}, e2{.ID = "n5", .MeshID = "m"};
  EXPECT_TRUE(Insert(*db_, e1));
  EXPECT_TRUE(Insert(*db_, e2)) << "any number of nodes without an address";
  Widget samePk{.ID = "n1", .MeshID = "x"};
  auto pk = Insert(*db_, samePk);
  ASSERT_FALSE(pk);
  EXPECT_TRUE(IsUniqueViolation(pk.error()));

  Ticket t1{.Email = "a@x"}, t2{.Email = "b@x"};
  ASSERT_TRUE(Insert(*db_, t1));
  ASSERT_TRUE(Insert(*db_, t2));
  auto ts = Find<Ticket>(*db_, "", {}, "\"id\"");
  ASSERT_TRUE(ts);
  ASSERT_EQ(ts->size(), 2u);
  EXPECT_LT((*ts)[0].ID, (*ts)[1].ID);
  EXPECT_GT((*ts)[0].ID, 0);
}

TEST_P(Persistence, TransactionsCommitOrRollBack) {
  auto st = db_->Tx([](Querier& q) -> Status {
    Widget w{.ID = "tx1", .MeshID = "m"};
    if (auto s = Insert(q, w); !s) return s;
    return Fail("stop");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop");
  EXPECT_EQ(*Count<Widget>(*db_), 0);
  ASSERT_TRUE(db_->Tx([](Querier& q) -> Status {
    Widget w{.ID = "tx2", .MeshID = "m"};
    return Insert(q, w);
  }));
  EXPECT_EQ(*Count<Widget>(*db_), 1);
}

TEST_P(Persistence, MigrationTwiceChangesNothingAndAddsMissingColumns) {
  ASSERT_TRUE(Migrate(*db_, Widget::Schema().def()));
  Widget w{.ID = "keep", .MeshID = "m"};
  ASSERT_TRUE(Insert(*db_, w));
  // An older table without some columns gets them added, rows kept.
  ASSERT_TRUE(db_->Exec("CREATE TABLE \"old_things\" (\"id\" text PRIMARY KEY)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO \"old_things\" (\"id\") VALUES ('x')"));
  TableDef t = Widget::Schema().def();
  t.table = "old_things";
  t.indexes.clear();
  ASSERT_TRUE(Migrate(*db_, t));
  ASSERT_TRUE(Migrate(*db_, t));
  auto n = db_->QueryInt("SELECT COUNT(*) FROM \"old_things\" WHERE \"enabled\" = ?", {false});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(*Count<Widget>(*db_), 1);
}

TEST_P(Persistence, ConcurrentWritersNeverSeeBusy) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Widget w{.ID = "c" + std::to_string(t) + "-" + std::to_string(i), .MeshID = "m"};
        auto st = (i % 2) ? Insert(*db_, w) : db_->Tx([&](Querier& q) -> Status {
          auto n = Count<Widget>(q);
          if (!n) return Fail(n.error());
          return Insert(q, w);
        });
        if (!st) {
          ADD_FAILURE() << st.error().message();
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*Count<Widget>(*db_), 200);
}

// Concurrent transactions may share one commit (SQLite): each still
// commits or rolls back on its own, a failing one (also one that fails on a
// unique index, or throws) takes nothing of the others with it, and later
// ones see what earlier ones wrote.
TEST_P(Persistence, ConcurrentTransactionsFailAloneAndCommitTheRest) {
  constexpr int kThreads = 12, kEach = 20;
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "g" + std::to_string(t) + "-" + std::to_string(i);
        const int kind = (t + i) % 4;  // 0: fails after writing, 1: duplicate, 2: throws, 3: fine
        auto st = db_->Tx([&](Querier& q) -> Status {
          Widget w{.ID = id, .MeshID = "m"};
          if (auto s = Insert(q, w); !s) return s;
          if (kind == 0) return Fail("changed my mind");
          if (kind == 1) {
            Widget again{.ID = id, .MeshID = "m"};
            return Insert(q, again);
          }
          if (kind == 2) throw std::runtime_error("boom");
          auto mine = Count<Widget>(q, "\"id\" = ?", {id});
          if (!mine || *mine != 1) return Fail("a transaction does not see its own row");
          return Status{};
        });
        const bool ok = static_cast<bool>(st);
        if (ok != (kind == 3)) {
          ++unexpected;
          ADD_FAILURE() << id << " kind " << kind << ": " << (ok ? "committed" : st.error().message());
        }
        if (kind == 1 && !ok && !IsUniqueViolation(st.error())) ADD_FAILURE() << st.error().message();
        if (kind == 2 && !ok) {
          EXPECT_EQ(st.error().message(), "transaction failed: boom");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(*Count<Widget>(*db_), kThreads * kEach / 4);
}

// Writes held back for the next statement or the commit: the transaction
// sees them in order, commits them, and fails as a whole, with the caller's
// error, when one of them fails; a failure never comes back as a commit.
TEST_P(Persistence, LaterWritesRunInOrderAndTheirFailureFailsTheTransaction) {
  const Error lost("the later write failed");
  auto later = [&](Querier& q, const std::string& id) {
    Widget w{.ID = id, .MeshID = "m"};
    return InsertLater(q, w, lost);
  };
  // Seen by the statement after it, and committed.
  ASSERT_TRUE(db_->Tx([&](Querier& q) -> Status {
    if (auto s = later(q, "a"); !s) return s;
    if (auto s = later(q, "b"); !s) return s;
    auto n = Count<Widget>(q, "\"mesh_id\" = ?", {"m"});
    if (!n || *n != 2) return Fail("the transaction does not see its later writes");
    return later(q, "c");  // travels with the COMMIT
  }));
  EXPECT_EQ(*Count<Widget>(*db_), 3);

  // A duplicate: the transaction fails with the caller's error, even when
  // the statement it travelled with was a read whose failure was ignored.
  for (bool readAfter : {true, false}) {
    auto st = db_->Tx([&](Querier& q) -> Status {
      Widget fresh{.ID = readAfter ? "d" : "e", .MeshID = "m"};
      if (auto s = Insert(q, fresh); !s) return s;
      if (auto s = later(q, "a"); !s) return s;
      if (readAfter) (void)Count<Widget>(q);
      return {};
    });
    ASSERT_FALSE(st) << "readAfter " << readAfter;
    EXPECT_EQ(st.error().message(), lost.message()) << "readAfter " << readAfter;
  }
  EXPECT_EQ(*Count<Widget>(*db_), 3) << "nothing of the failed transactions was kept";

  // Held writes of a transaction that fails are not written; a transaction
  // with no statement at all commits.
  ASSERT_FALSE(db_->Tx([&](Querier& q) -> Status {
    if (auto s = later(q, "f"); !s) return s;
    return Fail("changed my mind");
  }));
  ASSERT_TRUE(db_->Tx([](Querier&) -> Status { return {}; }));
  ASSERT_FALSE(db_->Tx([](Querier&) -> Status { return Fail("nothing done"); }));
  EXPECT_EQ(*Count<Widget>(*db_), 3);

  // A statement that cannot even be prepared, sent with held writes, fails
  // with the database's own reason.
  auto bad = db_->Tx([&](Querier& q) -> Status {
    if (auto s = later(q, "h"); !s) return s;
    auto r = q.Exec("UPDATE widgets SET no_such_column = 1");
    if (!r) return Fail(r.error());
    return {};
  });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("no_such_column"), std::string::npos) << bad.error().message();

  // Every connection of the pool is still usable afterwards.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(db_->Tx([&](Querier& q) -> Status { return later(q, "g" + std::to_string(i)); }));
  }
  EXPECT_EQ(*Count<Widget>(*db_), 15);
}

// PostgreSQL gives up a transaction at its first failed statement and
// answers its COMMIT with ROLLBACK; a caller that went on after the failure
// must not be told that it committed.
TEST_P(Persistence, ACommitThatTheServerTurnsIntoARollbackFails) {
  if (GetParam() == Driver::kSQLite) GTEST_SKIP() << "SQLite undoes only the failed statement";
  auto st = db_->Tx([](Querier& q) -> Status {
    Widget w{.ID = "kept?", .MeshID = "m"};
    if (auto s = Insert(q, w); !s) return s;
    (void)q.Exec("SELECT no_such_column FROM widgets");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(*Count<Widget>(*db_), 0);
}

// Connections beyond the idle limit are kept for the grace period after a
// burst, so the next burst finds them open, and closed once it has passed.
TEST_P(Persistence, SurplusConnectionsOutliveABriefDipButNotTheGracePeriod) {
  if (GetParam() == Driver::kSQLite) GTEST_SKIP() << "SQLite keeps every connection it opened";
  Options o;
  o.maxOpen = 4;
  o.maxIdle = 1;
  o.idleGrace = std::chrono::milliseconds(300);
  auto pool = Db::Open(GetParam(), tdb_->dsn(), o);
  ASSERT_TRUE(pool);
  // Four transactions at once, each on a connection of its own: the
  // backends' process ids name the connections.
  auto burst = [&] {
    std::set<std::string> pids;
    std::mutex mu;
    std::atomic<int> inside{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([&] {
        auto st = (*pool)->Tx([&](Querier& q) -> Status {
          auto row = q.QueryRow("SELECT pg_backend_pid()");
          if (!row) return Fail(row.error());
          {
            std::lock_guard l(mu);
            pids.insert(row->Text(0));
          }
          ++inside;
          while (inside.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return {};
        });
        EXPECT_TRUE(st) << st.error().message();
      });
    for (auto& t : ts) t.join();
    return pids;
  };
  auto first = burst();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(burst(), first) << "a burst right after another reuses its connections";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto later = burst();
  std::vector<std::string> kept;
  std::set_intersection(first.begin(), first.end(), later.begin(), later.end(), std::back_inserter(kept));
  EXPECT_LE(kept.size(), 1u) << "only the idle limit's one connection outlives the grace period";
}

// A read announced ahead travels with the next statement and answers the
// same read later without asking again, until the transaction writes.
TEST_P(Persistence, AReadAheadAnswersTheSameReadUntilAWrite) {
  if (GetParam() == Driver::kSQLite) GTEST_SKIP() << "SQLite reads at once, and takes one writer at a time";
  auto count = [](Querier& q) { return Count<Widget>(q, "\"mesh_id\" = ?", {"m"}); };
  const std::string countSQL = "SELECT COUNT(*) FROM \"widgets\" WHERE \"mesh_id\" = ?";
  std::optional<int64_t> ahead, afterOwnWrite, otherParams;
  ASSERT_TRUE(db_->Tx([&](Querier& q) -> Status {
    q.Prefetch(countSQL, {"m"});
    q.Prefetch(countSQL, {"other"});
    if (auto r = Count<Widget>(q); !r) return Fail(r.error());  // carries the reads ahead
    // Committed by another connection meanwhile: a read made now would see
    // it (PostgreSQL reads what committed before each statement).
    Widget outside{.ID = "outside", .MeshID = "m"};
    if (auto s = Insert(*db_, outside); !s) return s;
    ahead = *count(q);
    Widget mine{.ID = "mine", .MeshID = "m"};
    if (auto s = Insert(q, mine); !s) return s;
    otherParams = *Count<Widget>(q, "\"mesh_id\" = ?", {"other"});
    afterOwnWrite = *count(q);
    return {};
  }));
  EXPECT_EQ(ahead, 0) << "answered from the read sent before the other connection's insert";
  EXPECT_EQ(otherParams, 0);
  EXPECT_EQ(afterOwnWrite, 2) << "after a write the read is made again and sees it";
}

// Keeps one of the pool's connections busy in a transaction until Release
// (or destruction).
class BusyConnection {
 public:
  explicit BusyConnection(Db& pool)
      : holder_([this, &pool] {
          auto st = pool.Tx([&](Querier& q) -> Status {
            if (auto r = q.QueryInt("SELECT 1"); !r) return Fail(r.error());
            inside_ = true;
            while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return {};
          });
          EXPECT_TRUE(st) << st.error().message();
          inside_ = true;  // a failed transaction must not leave the waiter below hanging
        }) {
    while (!inside_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BusyConnection() { Release(); }
  void Release() {
    release_ = true;
    if (holder_.joinable()) holder_.join();
  }
  void ReleaseLater(std::chrono::milliseconds after) {
    releaser_ = std::jthread([this, after] {
      std::this_thread::sleep_for(after);
      release_ = true;
    });
  }

 private:
  std::atomic<bool> inside_{false}, release_{false};
  std::thread holder_;
  std::jthread releaser_;
};

// A held write that fails at the COMMIT (another writer's row came first)
// fails the transaction, but the connection goes back to the pool: the
// failure is an expected one, and a new backend for it costs far more.
TEST_P(Persistence, AWriteThatFailsAtTheCommitKeepsItsConnection) {
  if (GetParam() == Driver::kSQLite) GTEST_SKIP() << "SQLite runs held writes at once";
  Options o;
  o.maxOpen = 1;
  auto pool = Db::Open(GetParam(), tdb_->dsn(), o);
  ASSERT_TRUE(pool) << pool.error().message();
  auto pid = [&] { return (*pool)->QueryRow("SELECT pg_backend_pid()")->Text(0); };
  const std::string before = pid();
  Widget first{.ID = "taken", .MeshID = "m"};
  ASSERT_TRUE(Insert(**pool, first));
  const Error raced("the row was written by someone else first");
  auto st = (*pool)->Tx([&](Querier& q) -> Status {
    Widget again{.ID = "taken", .MeshID = "m"};
    return InsertLater(q, again, raced);  // travels with the COMMIT
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), raced.message());
  EXPECT_EQ(pid(), before) << "the same connection serves the next caller";
  EXPECT_TRUE((*pool)->Tx([&](Querier& q) -> Status {
    Widget other{.ID = "other", .MeshID = "m"};
    return InsertLater(q, other, raced);
  }));
  EXPECT_EQ(*Count<Widget>(**pool), 2);

  // A statement new to the connection that travelled behind the failed
  // write was never prepared: the next use prepares it, instead of naming
  // a statement the server does not have.
  const std::string fresh = "SELECT COUNT(*) FROM \"widgets\" WHERE \"count\" = ?";
  auto lost = (*pool)->Tx([&](Querier& q) -> Status {
    Widget again{.ID = "taken", .MeshID = "m"};
    if (auto s = InsertLater(q, again, raced); !s) return s;
    if (auto n = q.QueryInt(fresh, {int64_t{0}}); !n) return Fail(n.error());
    return {};
  });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), raced.message());
  std::optional<int64_t> n;
  auto used = (*pool)->Tx([&](Querier& q) -> Status {
    auto r = q.QueryInt(fresh, {int64_t{0}});
    if (!r) return Fail(r.error());
    n = *r;
    return {};
  });
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(n, 2);
  EXPECT_EQ(pid(), before);
}

// A new PostgreSQL connection opens in the background; a caller takes the
// first connection free. So a connection that cannot be opened does not fail
// a caller while one in use will come back; with none in use, the caller
// learns why none could be opened.
TEST_P(Persistence, ACallerWaitsForAConnectionInUseWhenNoNewOneCanBeOpened) {
  if (GetParam() == Driver::kSQLite) GTEST_SKIP() << "SQLite opens its file at once";
  // A role allowed one connection makes every further open fail.
  const std::string role = "r_" + HexEncode(*RandomBytes(6));
  ASSERT_TRUE(db_->Exec("CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 1"));
  struct DropRole {
    Db& db;
    std::string role;
    ~DropRole() { (void)db.Exec("DROP ROLE " + role); }
  } drop{*db_, role};
  const std::string dsn = tdb_->dsn() + " user=" + role;
  Options o;
  o.maxOpen = 3;
  auto pool = Db::Open(Driver::kPostgres, dsn, o);
  ASSERT_TRUE(pool) << pool.error().message();
  {
    BusyConnection busy(**pool);
    busy.ReleaseLater(std::chrono::milliseconds(300));
    auto n = (*pool)->QueryInt("SELECT 2");
    EXPECT_TRUE(n) << "waited for the connection in use: " << n.error().message();
  }
  pool->reset();

  // The role's one connection, held elsewhere (its last holder may take a
  // moment to go away).
  Result<std::shared_ptr<Db>> other = Fail("not tried");
  for (int i = 0; i < 200 && !other; ++i) {
    other = Db::Open(Driver::kPostgres, dsn, o);
    if (!other) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(other) << other.error().message();
  auto refused = Db::Open(Driver::kPostgres, dsn, o);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("too many connections for role"), std::string::npos)
      << refused.error().message();
}

// A connection the pool opens later prepares, before its first use, what
// the others have prepared: its first transaction finds its statements
// parsed and its tables' catalog entries loaded.
TEST_P(Persistence, ANewConnectionComesWithTheStatementsTheOthersPrepared) {
  if (GetParam() == Driver::kSQLite) GTEST_SKIP() << "SQLite prepares statements in-process";
  Options o;
  o.maxOpen = 2;
  auto pool = Db::Open(GetParam(), tdb_->dsn(), o);
  ASSERT_TRUE(pool) << pool.error().message();
  ASSERT_TRUE(Count<Widget>(**pool, "\"mesh_id\" = ?", {"m"}));
  // The first connection stays busy, so the second query needs a new one.
  BusyConnection busy(**pool);
  auto found = (*pool)->QueryInt(
      "SELECT COUNT(*) FROM pg_prepared_statements WHERE statement LIKE '%widgets%' AND statement NOT LIKE "
      "'%pg_prepared_statements%'");
  busy.Release();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, 1);
}

// A server, database or role set to another DateStyle must not turn every
// time read back into the zero time (for a pre-auth key: "never expires").
TEST_P(Persistence, TimesReadBackWhateverTheServersDateStyle) {
  if (GetParam() != Driver::kPostgres) GTEST_SKIP() << "a PostgreSQL setting";
  std::string dsn = tdb_->dsn();
  ASSERT_EQ(dsn.back(), '\'');
  dsn.pop_back();
  dsn += " -cDateStyle=SQL,DMY'";
  auto d = Db::Open(Driver::kPostgres, dsn);
  ASSERT_TRUE(d) << d.error().message();
  const Time t = Time::FromUnix(1700000000, 123456000);
  auto row = (*d)->QueryRow("SELECT CAST(? AS timestamptz)", {t});
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->TimeAt(0), t);
}

KORVEL_DB_TEST_SUITE(Persistence);

}  // namespace
}  // namespace korvel::db
