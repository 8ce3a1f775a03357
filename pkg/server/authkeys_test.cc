/*
 * Tests the mesh-settings rules as pure functions, then runs database-backed cases through the
 * Keys fixture under the database test suite. The fixture migrates the schema and builds an
 * AuthService whose tag loader counts its reads and can be made to fail. That loader declares
 * tag:web only for mesh "with-policy". Redeem spends a key and returns the error text, or an empty
 * string on success, so expectations compare plain strings.
 */
#include "pkg/server/authkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/base/crypto.h"
#include "pkg/db/record.h"
#include "pkg/db/testing.h"
#include "pkg/server/status.h"
#include "pkg/json/json.h"

namespace korvel::server {
namespace {

using namespace std::chrono_literals;

// The cases also pin the check order: the 129-character id with a bad expiry and a bad maximum
// reports only the mesh id error.
TEST(MeshSettingsRules, ValidationOrderAndBounds) {
  struct Case {
    std::string mesh;
    int64_t expiry, max;
    std::string err;
  } cases[] = {
      {"default", 0, 1, ""},
      {"a.b_c@d-e", 3650, 3650, ""},
      {"default", -1, 90, "invalid mesh settings: node_key_expiry_days must be between 0 (never) and 3650"},
      {"default", 3651, 90, "invalid mesh settings: node_key_expiry_days must be between 0 (never) and 3650"},
      {"default", 0, 0, "invalid mesh settings: pre_auth_key_max_days must be between 1 and 3650"},
      {"default", 0, 3651, "invalid mesh settings: pre_auth_key_max_days must be between 1 and 3650"},
      {std::string(129, 'a'), -1, 0, "invalid mesh settings: mesh id \"" + std::string(129, 'a') + "\" is not valid"},
      {".dot", 0, 90, "invalid mesh settings: mesh id \".dot\" is not valid"},
      {std::string(128, 'a'), 0, 90, ""},
  };
  for (const auto& c : cases) {
    MeshSettings s{.MeshID = c.mesh, .NodeKeyExpiryDays = c.expiry, .PreAuthKeyMaxDays = c.max};
    auto st = ValidateMeshSettings(s);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.mesh;
    } else {
      ASSERT_FALSE(st) << c.mesh;
      EXPECT_EQ(st.error().message(), c.err);
      // Besides its text, each failure must match the sentinel, so callers can tell it apart with
      // Is.
      EXPECT_TRUE(st.error().Is(ErrInvalidMeshSettings));
    }
  }
}

TEST(MeshSettingsRules, LifetimesAndExpiry) {
  MeshSettings def = DefaultMeshSettings("m");
  // 2160 hours is the 90-day default, used when zero days are requested.
  EXPECT_EQ(*PreAuthKeyLifetime(def, 0), std::chrono::hours(2160));
  MeshSettings s30 = def;
  s30.PreAuthKeyMaxDays = 30;
  EXPECT_EQ(*PreAuthKeyLifetime(s30, 7), std::chrono::hours(7 * 24));
  EXPECT_EQ(PreAuthKeyLifetime(s30, 31).error().message(),
            "invalid pre-auth key request: expires_in_days 31 exceeds this mesh's maximum of 30");
  EXPECT_EQ(PreAuthKeyLifetime(s30, -1).error().message(),
            "invalid pre-auth key request: expires_in_days must not be negative");
  MeshSettings zero = def;
  zero.PreAuthKeyMaxDays = 0;
  // A stored maximum of zero falls back to 90 days rather than allowing no lifetime.
  EXPECT_EQ(*PreAuthKeyLifetime(zero, 0), std::chrono::hours(2160));
  Time now = Time::FromUnix(1700000000);
  // Default settings have a node expiry of 0, so no expiry time is given.
  EXPECT_FALSE(NodeKeyExpiry(def, now));
  MeshSettings e = def;
  e.NodeKeyExpiryDays = 30;
  // 30 days after the fixed instant is 720 hours later.
  EXPECT_EQ(*NodeKeyExpiry(e, now), now.Add(720h));
}

class Keys : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // SetUp stops early when the backend is unavailable or setup already failed. auth_ then stays
    // null, so a test body must not run past the skip.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(MigrateAll(*db_));
    auth_ = std::make_unique<AuthService>(
        db_, [this](db::Db&, const std::string& mesh) -> Result<std::optional<std::vector<std::string>>> {
          // Counting reads lets a test show that issuing without tags never loads the policy.
          ++policyReads_;
          if (policyFails_) return Fail("acl: parse policy: broken");
          if (mesh == "with-policy")
            return std::optional<std::vector<std::string>>(std::vector<std::string>{"tag:web"});
          // Any other mesh has no policy: an empty optional rather than an error.
          return std::optional<std::vector<std::string>>();
        });
  }
  std::string Redeem(const std::string& key) {
    auto g = auth_->ValidatePreAuthKeyGrant(key);
    return g ? "" : g.error().message();
  }
  std::unique_ptr<AuthService> auth_;
  int policyReads_ = 0;
  bool policyFails_ = false;
};

TEST_P(Keys, IssueShapesAndLifetimes) {
  Time before = Time::Now();
  auto k = auth_->IssuePreAuthKey({.MeshID = "m", .User = "  alice@x  ", .Reusable = true});
  ASSERT_TRUE(k) << k.error().message();
  // A 64-character lowercase hex key, whose stored ID is the first 16 characters of its SHA-256
  // hash.
  EXPECT_EQ(k->key.size(), 64u);
  EXPECT_EQ(k->key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(k->record.ID, Sha256Hex(k->key).substr(0, 16));
  EXPECT_EQ(k->record.User, "alice@x");
  // No ExpiresInDays means the 90-day default; the one-minute window covers the time between
  // taking before and the issue.
  Duration life = k->record.Expiration.Sub(before);
  EXPECT_GE(life, 2160h);
  EXPECT_LT(life, 2160h + 1min);
  auto stored = db::First<PreAuthKey>(*db_, "\"id\" = ?", {k->record.ID});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->KeyHash, Sha256Hex(k->key));
  EXPECT_TRUE(stored->Reusable);
  EXPECT_EQ(policyReads_, 0) << "no tags: neither policy nor nodes are read";

  // Both the lifetime and the tag are invalid, and the lifetime error wins.
  auto neg = auth_->IssuePreAuthKey({.MeshID = "m", .Tags = {"nonsense"}, .ExpiresInDays = -1});
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "invalid pre-auth key request: expires_in_days must not be negative")
      << "the lifetime is checked before the tags";
}

TEST_P(Keys, TagValidation) {
  // The stored form keeps the trimmed duplicate and drops the blank.
  auto ok = auth_->IssuePreAuthKey({.MeshID = "with-policy", .Tags = {" tag:web ", "", "tag:web"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->record.Tags, "tag:web,tag:web");
  struct Case {
    std::string tag, err;
  } bad[] = {
      {"web", "invalid pre-auth key request: \"web\" is not a tag; tags look like tag:name"},
      {"tag:", "invalid pre-auth key request: \"tag:\" is not a tag; tags look like tag:name"},
      {"tag:db", "invalid pre-auth key request: unknown tag \"tag:db\": declare it in the policy's tagOwners first"},
  };
  for (const auto& c : bad) {
    auto r = auth_->IssuePreAuthKey({.MeshID = "with-policy", .Tags = {c.tag}});
    ASSERT_FALSE(r) << c.tag;
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_TRUE(r.error().Is(ErrInvalidPreAuthKeyRequest));
  }
  // A tag that a node of the mesh carries is known even without a policy.
  NodeModel n;
  // Mesh "plain" has no policy, so tag:db is known only through this node.
  n.ID = n.PubKey = "n1";
  n.MeshID = "plain";
  n.Tags = "tag:db, tag:x";
  ASSERT_TRUE(db::Insert(*db_, n));
  EXPECT_TRUE(auth_->IssuePreAuthKey({.MeshID = "plain", .Tags = {"tag:db"}}));
  // With the loader failing, issuing fails even though the node makes tag:db known. The policy is
  // read first and its error comes back wrapped.
  policyFails_ = true;
  auto broken = auth_->IssuePreAuthKey({.MeshID = "plain", .Tags = {"tag:db"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "load mesh policy: acl: parse policy: broken");
}

TEST_P(Keys, RedemptionOrderAndSingleUse) {
  EXPECT_EQ(Redeem(""), "pre-auth key required");
  EXPECT_EQ(Redeem("no-such-key"), "invalid pre-auth key");
  auto once = auth_->IssuePreAuthKey({.MeshID = "m", .User = "bob@x", .Ephemeral = true});
  ASSERT_TRUE(once);
  // The stored tags are rewritten with a blank piece to check that redemption splits and trims
  // them again.
  ASSERT_TRUE(
      db_->Exec("UPDATE pre_auth_keys SET tags = ? WHERE id = ?", {std::string("tag:a, ,tag:b"), once->record.ID}));
  auto g = auth_->ValidatePreAuthKeyGrant(once->key);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->User.ID, "bob@x");
  EXPECT_EQ(g->User.MeshID, "m");
  EXPECT_FALSE(g->User.IsAdmin);
  EXPECT_EQ(g->Tags, (std::vector<std::string>{"tag:a", "tag:b"}));
  EXPECT_TRUE(g->Ephemeral);
  EXPECT_EQ(g->KeyID, once->record.ID);
  // A second redemption of the single-use key fails, with the unauthenticated code.
  EXPECT_EQ(Redeem(once->key), "pre-auth key already used");
  EXPECT_EQ(rpc::CodeOf(auth_->ValidatePreAuthKeyGrant(once->key).error()), rpc::Code::kUnauthenticated);

  auto reusable = auth_->IssuePreAuthKey({.MeshID = "m", .Reusable = true});
  // A reusable key redeems again and again and is never marked used.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Redeem(reusable->key), "");
  EXPECT_FALSE(db::First<PreAuthKey>(*db_, "\"id\" = ?", {reusable->record.ID})->Used);

  // Revoked and expired: revoked wins. Expired single-use stays unused.
  auto rev = auth_->IssuePreAuthKey({.MeshID = "m"});
  // The row is revoked, used and expired at once, and revoked is the check that answers.
  ASSERT_TRUE(db_->Exec("UPDATE pre_auth_keys SET revoked = ?, used = ?, expiration = ? WHERE id = ?",
                        {true, true, Time::FromUnix(0), rev->record.ID}));
  EXPECT_EQ(Redeem(rev->key), "pre-auth key revoked");
  auto exp = auth_->IssuePreAuthKey({.MeshID = "m"});
  ASSERT_TRUE(
      db_->Exec("UPDATE pre_auth_keys SET expiration = ? WHERE id = ?", {Time::Now().Add(-1s), exp->record.ID}));
  EXPECT_EQ(Redeem(exp->key), "pre-auth key expired");
  // Expiry is checked before spending, so the expired key's used flag stays false.
  EXPECT_FALSE(db::First<PreAuthKey>(*db_, "\"id\" = ?", {exp->record.ID})->Used);
  auto never = auth_->IssuePreAuthKey({.MeshID = "m"});
  // A default-built Time is the zero value, which means no expiry.
  ASSERT_TRUE(db_->Exec("UPDATE pre_auth_keys SET expiration = ? WHERE id = ?", {Time(), never->record.ID}));
  EXPECT_EQ(Redeem(never->key), "") << "the zero expiration never expires";
}

// Eight threads race on one single-use key. The conditional UPDATE lets exactly one succeed and
// the other seven see already used; any other error fails the test.
TEST_P(Keys, ConcurrentRedemptionOfOneKeySucceedsOnce) {
  auto k = auth_->IssuePreAuthKey({.MeshID = "m"});
  ASSERT_TRUE(k);
  std::atomic<int> ok{0}, used{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto g = auth_->ValidatePreAuthKeyGrant(k->key);
      if (g)
        ++ok;
      else if (g.error().message() == "pre-auth key already used")
        ++used;
      else
        ADD_FAILURE() << g.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(used.load(), 7);
}

TEST_P(Keys, SettingsLoadSave) {
  // Absent settings load as defaults with a zero UpdatedAt, showing that nothing was written.
  auto def = LoadMeshSettings(*db_, "fresh");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->PreAuthKeyMaxDays, 90);
  EXPECT_EQ(def->NodeKeyExpiryDays, 0);
  EXPECT_FALSE(def->RequireApproval);
  EXPECT_TRUE(def->UpdatedAt.IsZero());
  MeshSettings s{.MeshID = "fresh", .RequireApproval = true, .NodeKeyExpiryDays = 30, .PreAuthKeyMaxDays = 7};
  ASSERT_TRUE(SaveMeshSettings(*db_, s));
  auto got = LoadMeshSettings(*db_, "fresh");
  EXPECT_TRUE(got->RequireApproval);
  EXPECT_EQ(got->PreAuthKeyMaxDays, 7);
  EXPECT_FALSE(got->UpdatedAt.IsZero());
  // A zero maximum fails validation, so the stored 7 stays.
  s.PreAuthKeyMaxDays = 0;
  EXPECT_FALSE(SaveMeshSettings(*db_, s));
  EXPECT_EQ(LoadMeshSettings(*db_, "fresh")->PreAuthKeyMaxDays, 7) << "a refused save writes nothing";
  // A direct write of zero bypasses validation, and loading maps it back to 90.
  ASSERT_TRUE(db_->Exec("UPDATE mesh_settings SET pre_auth_key_max_days = 0"));
  EXPECT_EQ(LoadMeshSettings(*db_, "fresh")->PreAuthKeyMaxDays, 90);
  // Only the prefix is compared because updated_at varies from run to run.
  std::string j = json::Encode(MeshSettingsJSON(*got));
  EXPECT_EQ(j.rfind("{\"mesh_id\":\"fresh\",\"require_approval\":true,\"node_key_expiry_days\":30,\"pre_auth_key_max_"
                    "days\":7,\"updated_at\":\"",
                    0),
            0u)
      << j;
}

KORVEL_DB_TEST_SUITE(Keys);

}  // namespace
}  // namespace korvel::server
