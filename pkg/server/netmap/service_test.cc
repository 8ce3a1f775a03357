// GetNetmap and the stream's netmaps on a real database: the same netmap
// from both, which reads serve a stream, and the clock the service judges
// key expiry by.
#include "pkg/server/netmap/service.h"

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/db/record.h"
#include "pkg/db/testing.h"
#include "pkg/server/control.h"
#include "pkg/server/policy.h"

namespace korvel::server::netmap {
namespace {

using std::chrono::hours;

class NetmapServiceTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(MigrateAll(*db_));
    control_ = std::make_unique<ControlServer>(db_);
    now_ = Time::Now();
    svc_ = std::make_unique<Service>(*control_, [this] {
      std::lock_guard<std::mutex> l(mu_);
      return now_;
    });
    Add("a", "100.64.0.1");
    Add("b", "100.64.0.2", now_.Add(hours(1)));
  }
  void Add(std::string id, std::string ip, std::optional<Time> expiry = std::nullopt, bool approved = true) {
    NodeModel n;
    n.ID = n.PubKey = n.MachineKey = id;
    n.Hostname = id;
    n.MeshID = "m";
    n.IPAddress = std::move(ip);
    n.Approved = approved;
    n.KeyExpiry = expiry;
    n.User = "alice@example.com";
    ASSERT_TRUE(db::Insert(*db_, n));
  }
  CallContext As(const std::string& id) {
    CallContext cc;
    cc.nodeID = id;
    cc.meshID = "m";
    return cc;
  }
  static std::vector<std::string> Peers(const Result<Netmap>& nm) {
    std::vector<std::string> out;
    if (!nm) return {"error: " + nm.error().message()};
    for (const NodeModel* p : nm->peers) out.push_back(p->ID);
    return out;
  }

  std::unique_ptr<ControlServer> control_;
  std::mutex mu_;  // the clock is read on the test's thread only; the lock documents intent
  Time now_;
  std::unique_ptr<Service> svc_;
};

TEST_P(NetmapServiceTest, GetNetmapAndTheStreamGiveTheSameNetmap) {
  ASSERT_TRUE(SavePolicy(
      *db_, "m", R"({"acls":[{"action":"accept","src":["alice@example.com"],"dst":["alice@example.com:22"]}]})"));
  Add("c", "100.64.0.3");
  Add("pending", "100.64.0.4", std::nullopt, false);
  for (const char* id : {"a", "b", "c"}) {
    SCOPED_TRACE(id);
    auto got = svc_->Get(As(id));
    auto streamed = svc_->After(As(id), 0, svc_->ReadMark());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_EQ(Peers(got), Peers(streamed));
    EXPECT_EQ(got->rules, streamed->rules);
    EXPECT_EQ(got->self.ID, id);
    ASSERT_TRUE(got->rules);
    EXPECT_FALSE(got->rules->empty());
  }
  auto refused = svc_->Get(As("pending"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsPendingApproval(refused.error()));
}

TEST_P(NetmapServiceTest, AStreamsFirstNetmapComesFromAReadBegunAfterItsMark) {
  EXPECT_EQ(Peers(svc_->After(As("a"), 0)), std::vector<std::string>{"b"});
  Add("c", "100.64.0.3");
  // Without a mark (and no event since), the earlier read still serves...
  EXPECT_EQ(Peers(svc_->After(As("a"), 0)), std::vector<std::string>{"b"});
  // ...but a stream that subscribed after the write reads again.
  const uint64_t mark = svc_->ReadMark();
  EXPECT_EQ(Peers(svc_->After(As("a"), 0, mark)), (std::vector<std::string>{"b", "c"}));
  // So does an event published after the write.
  Add("d", "100.64.0.5");
  control_->notifier().NotifyAll({notifier::kNetmapUpdate, "d"});
  EXPECT_EQ(Peers(svc_->After(As("a"), control_->notifier().Published())), (std::vector<std::string>{"b", "c", "d"}));
  // GetNetmap always reads after the call arrived.
  Add("e", "100.64.0.6");
  EXPECT_EQ(Peers(svc_->Get(As("a"))), (std::vector<std::string>{"b", "c", "d", "e"}));
}

TEST_P(NetmapServiceTest, KeyExpiryIsJudgedByTheServicesClock) {
  EXPECT_EQ(Peers(svc_->After(As("a"), 0)), std::vector<std::string>{"b"});
  {
    std::lock_guard<std::mutex> l(mu_);
    now_ = now_.Add(hours(2));  // b's key has expired; the snapshot is the same
  }
  EXPECT_EQ(Peers(svc_->After(As("a"), 0)), std::vector<std::string>{});
  auto b = svc_->After(As("b"), 0);
  ASSERT_FALSE(b);
  EXPECT_TRUE(IsNodeKeyExpired(b.error()));
}

KORVEL_DB_TEST_SUITE(NetmapServiceTest);

}  // namespace
}  // namespace korvel::server::netmap
