/*
 * Checks that each MeshAdmin write leaves its change, its audit record and its event in that
 * order, and that refused writes leave nothing. A fixture migrates a fresh database, subscribes an
 * observer to a notifier and seeds one unapproved node "node-1" in mesh "m". Helpers drain the
 * observer's queue and read the audit log oldest first, so each test compares whole sequences.
 */
#include "pkg/server/mesh_admin.h"

#include <gtest/gtest.h>

#include "pkg/db/record.h"
#include "pkg/db/testing.h"
#include "pkg/routes/routes.h"
#include "pkg/server/notifier/notifier.h"

namespace korvel::server {
namespace {

// Every write leaves exactly one audit record and (where nodes must hear of
// it) one event, both after the change; a refused write leaves neither.
class MeshAdminTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(MigrateAll(*db_));
    notifier_ = std::make_shared<notifier::Notifier>(100);
    sub_ = notifier_->Subscribe("observer");
    admin_ = std::make_unique<MeshAdmin>(db_, std::make_shared<Publisher>(notifier_));
    NodeModel n;
    n.ID = n.PubKey = "node-1";
    n.MeshID = "m";
    n.AdvertisedRoutes = "10.1.0.0/16";
    ASSERT_TRUE(db::Insert(*db_, n));
  }
  // TryPop does not block, so this returns only what was already published and empties the queue.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    while (auto e = sub_.queue->TryPop()) out.push_back(e->Type + " " + e->Payload);
    return out;
  }
  // The list is walked backwards so that it reads oldest first, matching the order in which the
  // writes were made.
  std::vector<std::string> Audit() {
    std::vector<std::string> out;
    auto evs = AuditLog(db_).Recent("", 100);
    EXPECT_TRUE(evs);
    for (auto it = evs->rbegin(); it != evs->rend(); ++it)
      out.push_back(it->Action + "|" + it->Actor + "|" + it->ClientIP + "|" + it->MeshID);
    return out;
  }
  // Fixed actor values, so each record can be checked for exactly who and from where.
  const Actor who_{"key-1", "192.0.2.7"};
  std::shared_ptr<notifier::Notifier> notifier_;
  notifier::Notifier::Subscription sub_;
  std::unique_ptr<MeshAdmin> admin_;
};

TEST_P(MeshAdminTest, NodeWritesAuditThenPublish) {
  ASSERT_TRUE(admin_->ApproveNode(who_, "m", "node-1"));
  EXPECT_TRUE(db::First<NodeModel>(*db_, "\"id\" = ?", {std::string("node-1")})->Approved);
  // The approval succeeds only because SetUp advertised this prefix for the node.
  auto routes = admin_->SetRoutes(who_, "m", "node-1", {"10.1.0.0/16"}, true);
  ASSERT_TRUE(routes) << routes.error().message();
  EXPECT_EQ(routes->ApprovedRoutes, "10.1.0.0/16");
  ASSERT_TRUE(admin_->DeleteNode(who_, "m", "node-1"));
  // Approval and removal publish their own event types, while the route change publishes a netmap
  // update.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"NODE_APPROVED node-1", "NETMAP_UPDATE node-1", "NODE_REMOVED node-1"}));
  EXPECT_EQ(Audit(),
            (std::vector<std::string>{"node.approved|key-1|192.0.2.7|m", "node.routes_approved|key-1|192.0.2.7|m",
                                      "node.removed|key-1|192.0.2.7|m"}));
}

// Each case is one refused call together with the sentinel it must match through any wrapping.
TEST_P(MeshAdminTest, RefusalsChangeNothingAndCarryTheirSentinel) {
  struct Case {
    const char* name;
    std::function<Error()> call;
    const Sentinel* want;
  } cases[] = {
      {"approve in another mesh", [&] { return admin_->ApproveNode(who_, "other", "node-1").error(); },
       &ErrNodeNotFound},
      {"delete unknown", [&] { return admin_->DeleteNode(who_, "m", "nope").error(); }, &ErrNodeNotFound},
      {"routes of unknown", [&] { return admin_->SetRoutes(who_, "m", "nope", {"10.1.0.0/16"}, true).error(); },
       &ErrNodeNotFound},
      {"policy that does not compile", [&] { return admin_->SetPolicy(who_, "m", "{not json").error(); },
       &ErrInvalidPolicy},
      {"settings out of range",
       [&] { return admin_->SetSettings(who_, {.MeshID = "m", .PreAuthKeyMaxDays = -1}).error(); },
       &ErrInvalidMeshSettings},
      {"revoke unknown key", [&] { return admin_->RevokePreAuthKey(who_, "m", "nope").error(); }, &ErrKeyNotFound},
      {"key with a bad tag",
       [&] { return admin_->IssuePreAuthKey(who_, {.MeshID = "m", .Tags = {"no-prefix"}}).error(); },
       &ErrInvalidPreAuthKeyRequest},
  };
  // All cases run before the checks below, so a single stray audit record or event from any of
  // them fails the test.
  for (const auto& c : cases) {
    Error e = c.call();
    EXPECT_TRUE(e.Is(*c.want)) << c.name << ": " << e.message();
  }
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Audit().empty());
  // The node lookup uses the real mesh, so the refused approval in "other" must not have touched
  // it.
  EXPECT_FALSE(db::First<NodeModel>(*db_, "\"id\" = ?", {std::string("node-1")})->Approved);
}

// Of these four writes only the policy change publishes an event, yet all four leave an audit
// record.
TEST_P(MeshAdminTest, PolicySettingsAndKeys) {
  ASSERT_TRUE(admin_->SetPolicy(who_, "m", R"({"acls":[{"action":"accept","src":["*"],"dst":["*:*"]}]})"));
  ASSERT_TRUE(admin_->SetSettings(who_, {.MeshID = "m", .RequireApproval = true, .PreAuthKeyMaxDays = 30}));
  auto k = admin_->IssuePreAuthKey(who_, {.MeshID = "m", .Reusable = true});
  ASSERT_TRUE(k) << k.error().message();
  // Revoking by the record's identifier exercises one of the two lookup forms RevokePreAuthKey
  // accepts.
  ASSERT_TRUE(admin_->RevokePreAuthKey(who_, "m", k->record.ID));
  EXPECT_EQ(Events(), std::vector<std::string>{"ACL_CHANGED m"});
  EXPECT_EQ(Audit(),
            (std::vector<std::string>{"policy.changed|key-1|192.0.2.7|m", "mesh.settings_changed|key-1|192.0.2.7|m",
                                      "preauthkey.created|key-1|192.0.2.7|m", "preauthkey.revoked|key-1|192.0.2.7|m"}));
  auto stored = db::First<PreAuthKey>(*db_, "\"id\" = ?", {k->record.ID});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Revoked);
}

// Instantiates the parameterised fixture through the database test suite macro.
KORVEL_DB_TEST_SUITE(MeshAdminTest);

}  // namespace
}  // namespace korvel::server
