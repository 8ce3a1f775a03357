// Two fan-outs on one real PostgreSQL database stand for two instances.
#include "pkg/server/fanout/pgfanout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/base/crypto.h"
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
  // Instance ids of their own: every test's listening connections are in
  // one pg_stat_activity.
  std::string ID(const std::string& name) { return name + "-" + tag_; }
  std::unique_ptr<db::testing::TestDatabase> tdb_;
  std::string tag_ = HexEncode(*RandomBytes(4));
};

TEST_F(PgFanoutTest, EventsReachTheOtherInstanceAndNeverComeBack) {
  Instance a(tdb_->dsn(), ID("a")), b(tdb_->dsn(), ID("b"));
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
  Instance a(tdb_->dsn(), ID("a")), b(tdb_->dsn(), ID("b"));
  auto admin = db::Db::Open(db::Driver::kPostgres, tdb_->dsn());
  ASSERT_TRUE(admin);
  // Cut b's listening connection, as an administrator or a restart would.
  auto killed = (*admin)->QueryInt(
      "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
      "application_name = 'korvel-fanout " +
      ID("b") + "' AND datname = current_database()");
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

// Notifications reach every session of a database, whatever its schema; two
// deployments in two schemas of one database must still not hear each other.
TEST_F(PgFanoutTest, DeploymentsInOtherSchemasOfTheDatabaseAreNotHeard) {
  db::testing::TestDatabase other(db::Driver::kPostgres);
  ASSERT_TRUE(other.error().empty()) << other.error();
  Instance a(tdb_->dsn(), ID("a")), b(tdb_->dsn(), ID("b")), stranger(other.dsn(), ID("s"));
  EXPECT_EQ(a.fanout->channel(), b.fanout->channel());
  EXPECT_NE(a.fanout->channel(), stranger.fanout->channel());
  a.local->Publish({notifier::kACLChanged, "mesh-1"});
  stranger.local->Publish({notifier::kACLChanged, "mesh-2"});
  auto there = b.Next();
  ASSERT_TRUE(there);
  EXPECT_EQ(there->Payload, "mesh-1");
  ASSERT_TRUE(stranger.Next());  // its own, delivered locally
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(b.sub.queue->TryPop()) << "nothing from the other schema";
  EXPECT_FALSE(stranger.sub.queue->TryPop());
  EXPECT_EQ(stranger.fanout->counters().received, 0u);
  EXPECT_EQ(b.fanout->counters().received, 1u);
}

TEST(Channel, PublicKeepsTheNameAndOtherSchemasGetTheirOwn) {
  EXPECT_EQ(ChannelFor("public"), "korvel_events");
  EXPECT_EQ(ChannelFor(""), "korvel_events");
  EXPECT_EQ(ChannelFor("t_1"), "korvel_events_" + Sha256Hex("t_1").substr(0, 16));
  EXPECT_NE(ChannelFor("A"), ChannelFor("a"));
  // Any schema name gives an identifier PostgreSQL takes without quoting.
  EXPECT_LE(ChannelFor(std::string(200, 'x') + "\"; DROP").size(), 63u);
}

TEST_F(PgFanoutTest, AnUnreachableDatabaseIsReportedAtStart) {
  auto f = PgFanout::Start({.dsn = "host=/nonexistent-socket-dir dbname=x", .instanceID = "a"},
                           std::make_shared<notifier::Notifier>());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("postgres: connect"), std::string::npos) << f.error().message();
}

}  // namespace
}  // namespace korvel::fanout
