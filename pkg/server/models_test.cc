/*
 * Runs the migrated schema on each database driver: table order, the presence of named indexes, a
 * repeat migration that keeps indexes and rows, the per-mesh address rule, the quoted user column,
 * and the audit log's limits, order and client address. HostOf and ClientAddr are checked without
 * a database.
 */
#include "pkg/server/models.h"

#include <gtest/gtest.h>

#include "pkg/db/testing.h"
#include "pkg/server/audit.h"

namespace korvel::server {
namespace {

class Schema : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Migrates only when the base set-up neither skipped the test nor failed fatally, so an
    // unavailable driver skips instead of failing here.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(MigrateAll(*db_));
  }
  std::vector<std::string> Indexes() {
    // SQLite lists indexes in sqlite_master, PostgreSQL in pg_indexes for the current schema; both
    // lists are sorted by name so two of them compare directly.
    auto rows =
        db_->driver() == db::Driver::kSQLite
            ? db_->Query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name")
            : db_->Query(
                  "SELECT indexname FROM pg_indexes WHERE schemaname = CURRENT_SCHEMA() AND indexname "
                  "LIKE 'idx_%' ORDER BY indexname");
    std::vector<std::string> out;
    for (auto& r : *rows) out.push_back(r.Text(0));
    return out;
  }
};

TEST_P(Schema, AllTablesAndNamedIndexesExistAndSecondRunChangesNothing) {
  std::vector<std::string> tables;
  for (const auto* t : AllTables()) tables.push_back(t->table);
  EXPECT_EQ(tables, (std::vector<std::string>{"users", "pre_auth_keys", "node_models", "mesh_settings",
                                              "acl_policy_models", "audit_events", "admin_key_models", "accounts",
                                              "account_identities", "account_sessions", "account_preferences",
                                              "account_provider_tokens", "waitlist_entries", "email_otps",
                                              "operator_accounts", "operator_sessions", "control_instances"}));
  auto before = Indexes();
  for (const char* want : {"idx_node_mesh_ip", "idx_node_models_pub_key", "idx_provider_subject",
                           "idx_pre_auth_keys_key_hash", "idx_operator_accounts_username", "idx_email_otps_email",
                           "idx_audit_events_created_at", "idx_node_models_session_token_hash"}) {
    EXPECT_NE(std::find(before.begin(), before.end(), want), before.end()) << want;
  }
  NodeModel n;
  n.ID = n.PubKey = "k1";
  n.MeshID = "m";
  ASSERT_TRUE(db::Insert(*db_, n));
  // The second migration runs over a table that holds a row and must leave the sorted index list
  // and the row count unchanged.
  ASSERT_TRUE(MigrateAll(*db_));
  EXPECT_EQ(Indexes(), before);
  EXPECT_EQ(*db::Count<NodeModel>(*db_), 1);
}

TEST_P(Schema, NodeAddressUniquePerMeshOnlyWhenSet) {
  auto node = [](std::string id, std::string mesh, std::string ip) {
    NodeModel n;
    n.ID = n.PubKey = id;
    n.MeshID = mesh;
    n.IPAddress = ip;
    return n;
  };
  NodeModel a = node("a", "m", ""), b = node("b", "m", ""), c = node("c", "m", "100.64.0.1"),
            d = node("d", "m", "100.64.0.1"), e = node("e", "m2", "100.64.0.1");
  EXPECT_TRUE(db::Insert(*db_, a));
  EXPECT_TRUE(db::Insert(*db_, b));
  EXPECT_TRUE(db::Insert(*db_, c));
  auto st = db::Insert(*db_, d);
  ASSERT_FALSE(st);
  EXPECT_TRUE(db::IsUniqueViolation(st.error()));
  EXPECT_TRUE(db::Insert(*db_, e));
}

TEST_P(Schema, UserColumnIsQuotedAndNullableKeyExpiry) {
  PreAuthKey k;
  k.ID = "0123456789abcdef";
  k.KeyHash = "h";
  k.User = "admin@local";
  ASSERT_TRUE(db::Insert(*db_, k));
  auto got = db::First<PreAuthKey>(*db_, "\"user\" = ?", {std::string("admin@local")});
  ASSERT_TRUE(got) << got.error().message();
  // No Expiration was set, so it reads back as the zero time.
  EXPECT_TRUE(got->Expiration.IsZero());
  EXPECT_FALSE(got->Revoked);
}

TEST_P(Schema, AuditRecentLimitsOrderAndClientAddress) {
  AuditLog log(db_);
  CallContext grpcCall{.peer = "192.0.2.7:5123"};
  CallContext http{};
  // Odd i goes to mesh a and even to b; event 103 carries a gRPC peer and event 104 an explicit
  // client address.
  for (int i = 0; i < 105; ++i) {
    AuditEvent ev;
    ev.MeshID = i % 2 ? "a" : "b";
    ev.Action = "node.registered";
    ev.Detail = std::to_string(i);
    ev.ID = "ignored";
    if (i == 104) ev.ClientIP = "203.0.113.9";
    log.Record(i == 103 ? grpcCall : http, ev);
  }
  // A limit of 0, -1 or 501 falls back to 100 rows, while 500 returns all 105; an empty mesh reads
  // every mesh.
  for (int limit : {0, -1, 501}) EXPECT_EQ(log.Recent("", limit)->size(), 100u) << limit;
  EXPECT_EQ(log.Recent("", 500)->size(), 105u);
  auto a = log.Recent("a", 3);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 3u);
  // Newest first, so 103 is the last odd event; its address is the peer without the port, and its
  // ID is replaced by a 36-character one.
  EXPECT_EQ((*a)[0].Detail, "103");
  EXPECT_EQ((*a)[0].ClientIP, "192.0.2.7");
  EXPECT_EQ((*a)[0].ID.size(), 36u);
  auto newest = log.Recent("b", 1);
  EXPECT_EQ((*newest)[0].ClientIP, "203.0.113.9");
  // Event 102 has neither an address nor a peer, so it reads unknown.
  EXPECT_EQ((*log.Recent("b", 2))[1].ClientIP, "unknown");
}

KORVEL_DB_TEST_SUITE(Schema);

TEST(ClientAddr, HostPart) {
  // The port is cut from host:port and the brackets from IPv6; a bare IPv6 address or a name
  // without a port stays whole.
  EXPECT_EQ(HostOf("10.0.0.1:80"), "10.0.0.1");
  EXPECT_EQ(HostOf("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(HostOf("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(HostOf("pipe"), "pipe");
  EXPECT_EQ(ClientAddr(CallContext{}), "unknown");
}

}  // namespace
}  // namespace korvel::server
