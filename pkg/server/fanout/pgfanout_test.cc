// Two fan-outs on one real PostgreSQL database stand for two instances.
#include "pkg/server/fanout/pgfanout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/db/db.h"
#include "pkg/db/testing.h"

namespace korvel::fanout {
namespace {

using namespace std::chrono_literals;

struct Instance {
  std::shared_ptr<notifier::Notifier> local = std::make_shared<notifier::Notifier>(1000);
  notifier::Notifier::Subscription sub = local->Subscribe("observer");
  std::unique_ptr<PgFanout> fanout;

  Instance(const std::string& dsn, const std::string& id) {
    auto f = PgFanout::Start({.dsn = dsn, .instanceID = id, .minBackoff = 20ms, .maxBackoff = 200ms}, local);
    EXPECT_TRUE(f) << f.error().message();
    if (f) fanout = std::move(*f);
    local->SetOutbox([this](const notifier::Event& e) { fanout->Send(e); });
  }
  // The next event delivered here, waiting up to 10 s.
  std::optional<notifier::Event> Next() {
    for (int i = 0; i < 1000; ++i) {
      if (auto e = sub.queue->TryPop()) return e;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
};

class PgFanoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db::testing::PostgresDSN()) GTEST_SKIP() << "KORVEL_TEST_PG_DSN is not set";
    // A database of its own: notifications are per database, so tests
    // running at the same time cannot hear each other.
    tdb_ = std::make_unique<db::testing::TestDatabase>(db::Driver::kPostgres);
    ASSERT_TRUE(tdb_->error().empty()) << tdb_->error();
  }
  std::unique_ptr<db::testing::TestDatabase> tdb_;
};

TEST_F(PgFanoutTest, EventsReachTheOtherInstanceAndNeverComeBack) {
  Instance a(tdb_->dsn(), "a"), b(tdb_->dsn(), "b");
  a.local->Publish({notifier::kACLChanged, "mesh-1"});
  auto here = a.Next();
  ASSERT_TRUE(here);
  EXPECT_EQ(here->Payload, "mesh-1") << "delivered locally at once";
  auto there = b.Next();
  ASSERT_TRUE(there);
  EXPECT_EQ(there->Type, notifier::kACLChanged);
  EXPECT_EQ(there->Payload, "mesh-1");
  // In order, and a's own echo never arrives at a.
  for (int i = 0; i < 100; ++i) a.local->Publish({notifier::kNodeAdded, std::to_string(i)});
  for (int i = 0; i < 100; ++i) {
    auto e = b.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Payload, std::to_string(i));
  }
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.Next()->Payload, std::to_string(i));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(a.sub.queue->TryPop()) << "no echo";
  EXPECT_EQ(a.fanout->counters().received, 0u);
  EXPECT_EQ(b.fanout->counters().received, 101u);
}

TEST_F(PgFanoutTest, ALostConnectionIsReplacedAndBothSidesResynchronise) {
  Instance a(tdb_->dsn(), "a"), b(tdb_->dsn(), "b");
  auto admin = db::Db::Open(db::Driver::kPostgres, tdb_->dsn());
  ASSERT_TRUE(admin);
  // Cut b's listening connection, as an administrator or a restart would.
  auto killed = (*admin)->QueryInt(
      "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = 'korvel-fanout b' AND "
      "datname = current_database()");
  ASSERT_TRUE(killed) << killed.error().message();
  ASSERT_EQ(*killed, 1);
  auto e = b.Next();
  ASSERT_TRUE(e) << "b republishes a resynchronisation locally after reconnecting";
  EXPECT_EQ(e->Type, notifier::kResync);
  auto told = a.Next();
  ASSERT_TRUE(told) << "and tells the others, which may have missed what it sent";
  EXPECT_EQ(told->Type, notifier::kResync);
  EXPECT_EQ(b.fanout->counters().reconnects, 1u);
  EXPECT_EQ(b.fanout->counters().resyncs, 1u);
  // Events flow again both ways.
  a.local->Publish({notifier::kNodeRemoved, "n1"});
  EXPECT_EQ(a.Next()->Payload, "n1");
  auto after = b.Next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Payload, "n1");
  b.local->Publish({notifier::kNodeApproved, "n2"});
  EXPECT_EQ(b.Next()->Payload, "n2");
  auto back = a.Next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Payload, "n2");
}

TEST_F(PgFanoutTest, AnUnreachableDatabaseIsReportedAtStart) {
  auto f = PgFanout::Start({.dsn = "host=/nonexistent-socket-dir dbname=x", .instanceID = "a"},
                           std::make_shared<notifier::Notifier>());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("postgres: connect"), std::string::npos) << f.error().message();
}

}  // namespace
}  // namespace korvel::fanout
