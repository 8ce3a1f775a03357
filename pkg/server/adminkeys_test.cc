/*
 * Tests the admin key functions on each database the suite runs on: the 32-character strength
 * floor, first-start generation, rotation by a configured key, last-use stamping on a match, and
 * the refusal to revoke the last key. SetUp gives each test a migrated database. All reads the
 * stored rows back in creation order, so index 0 is the oldest key.
 */
#include "pkg/server/adminkeys.h"

#include <gtest/gtest.h>

#include "pkg/base/crypto.h"
#include "pkg/db/testing.h"
#include "pkg/json/json.h"

namespace korvel::server {
namespace {

class AdminKeys : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // DbTest can skip a test whose database is unavailable or fail fatally while setting up;
    // returning here keeps MigrateAll from running in either case.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(MigrateAll(*db_));
  }
  // The empty condition selects every row, and ordering by created_at makes positions in the
  // result stable across both databases.
  std::vector<AdminKeyModel> All() { return *db::Find<AdminKeyModel>(*db_, "", {}, "\"created_at\""); }
};

// 32 characters is the floor. 31 is refused with ErrAdminKeyTooShort, and the message gives both
// the count received and the count needed.
TEST(AdminKeyStrength, ThirtyTwoBytesPass) {
  EXPECT_TRUE(CheckAdminKeyStrength(std::string(32, 'a')));
  auto st = CheckAdminKeyStrength(std::string(31, 'a'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrAdminKeyTooShort));
  EXPECT_EQ(st.error().message(),
            "server: admin key is too short: got 31 characters, need at least 32 — generate one with `openssl rand "
            "-hex 32`");
}

// With no configured key, EnsureAdminKey generates one: 64 lowercase hex characters, stored under
// an ID made of the first 16 hex characters of its SHA-256, and never used yet. The second call
// returns an empty string and adds no row, so the generated plaintext is handed back only on the
// first start.
TEST_P(AdminKeys, FirstStartGeneratesOnceThenNothing) {
  auto k = EnsureAdminKey(*db_, "", "bootstrap");
  ASSERT_TRUE(k) << k.error().message();
  ASSERT_EQ(k->size(), 64u);
  EXPECT_EQ(k->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Label, "bootstrap");
  EXPECT_EQ(all[0].ID, Sha256Hex(*k).substr(0, 16));
  EXPECT_TRUE(all[0].LastUsedAt.IsZero());
  auto again = EnsureAdminKey(*db_, "", "bootstrap");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(All().size(), 1u);
}

// A configured key replaces only the keys labelled bootstrap. The old configured key stops
// matching, the new one matches, and the key from CreateAdminKey survives, so two rows remain.
TEST_P(AdminKeys, ConfiguredKeyRotatesOnlyBootstrapKeys) {
  std::string oldKey(40, 'o'), newKey(40, 'n');
  ASSERT_TRUE(EnsureAdminKey(*db_, oldKey, "bootstrap"));
  // An empty label becomes "admin", and the returned pair is (plaintext key, stored record).
  auto created = CreateAdminKey(*db_, "");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->second.label, "admin");
  EXPECT_EQ(created->second.id, Sha256Hex(created->first).substr(0, 16));
  // Already present under any label: nothing changes.
  ASSERT_TRUE(EnsureAdminKey(*db_, created->first, "bootstrap"));
  EXPECT_EQ(All().size(), 2u);
  // A configured key is already known to the operator, so nothing is returned for display.
  auto r = EnsureAdminKey(*db_, newKey, "bootstrap");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(MatchAdminKey(*db_, oldKey).second);
  EXPECT_TRUE(MatchAdminKey(*db_, newKey).second);
  EXPECT_TRUE(MatchAdminKey(*db_, created->first).second);
  // A configured key goes through the same strength check as a generated one.
  auto weak = EnsureAdminKey(*db_, "short", "bootstrap");
  ASSERT_FALSE(weak);
  EXPECT_TRUE(weak.error().Is(ErrAdminKeyTooShort));
}

// MatchAdminKey returns (key ID, matched). An empty key and a key with one extra character both
// fail. The JSON of a key begins with id, never carries key_hash, and ends with last_used_at,
// which shows the zero time as 0001-01-01T00:00:00Z until the first match stamps it.
TEST_P(AdminKeys, MatchStampsLastUse) {
  auto c = CreateAdminKey(*db_, "ci");
  ASSERT_TRUE(c);
  EXPECT_EQ(MatchAdminKey(*db_, ""), std::make_pair(std::string(), false));
  EXPECT_FALSE(MatchAdminKey(*db_, c->first + "x").second);
  auto list = ListAdminKeys(*db_);
  EXPECT_TRUE((*list)[0].last_used_at.IsZero());
  EXPECT_NE(json::Encode((*list)[0].ToJSON()).find(",\"last_used_at\":\"0001-01-01T00:00:00Z\"}"), std::string::npos);
  auto m = MatchAdminKey(*db_, c->first);
  EXPECT_TRUE(m.second);
  EXPECT_EQ(m.first, c->second.id);
  EXPECT_FALSE((*ListAdminKeys(*db_))[0].last_used_at.IsZero());
  std::string j = json::Encode((*ListAdminKeys(*db_))[0].ToJSON());
  EXPECT_EQ(j.find("key_hash"), std::string::npos);
  EXPECT_EQ(j.rfind("{\"id\":", 0), 0u);
}

// With a single key, revocation is refused as ErrLastAdminKey even for an unknown ID. Once a
// second key exists, an unknown ID is NotFound, and revoking a leaves exactly b.
TEST_P(AdminKeys, RevocationKeepsTheLastKey) {
  auto a = CreateAdminKey(*db_, "a");
  ASSERT_TRUE(a);
  for (std::string id : {a->second.id, std::string("nope")}) {
    auto st = RevokeAdminKey(*db_, id);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrLastAdminKey)) << st.error().message();
    EXPECT_EQ(st.error().message(), "server: refusing to revoke the last admin key");
  }
  auto b = CreateAdminKey(*db_, "b");
  auto missing = RevokeAdminKey(*db_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(db::IsNotFound(missing.error()));
  EXPECT_TRUE(RevokeAdminKey(*db_, a->second.id));
  EXPECT_EQ(AdminKeyCount(*db_), 1);
  auto list = ListAdminKeys(*db_);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, b->second.id);
}

// Registers the TEST_P cases above with their parameters; gtest runs no TEST_P case that has not
// been instantiated.
KORVEL_DB_TEST_SUITE(AdminKeys);

}  // namespace
}  // namespace korvel::server
