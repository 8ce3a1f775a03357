/*
 * Exercises the control server's call handling against a real database. The early tests cover
 * bearer-token extraction, the refusal predicates and `authorize`'s table of methods, and the
 * order in which `authorizedNode` checks a node. The later tests race registrations against
 * administrator changes, against each other and against a second `ControlServer` on the same
 * database. That second instance is built with an IPAM store whose first read of held addresses
 * can be altered or interleaved with another write. Each result is checked in the returned value,
 * the node rows and the audit table.
 */
#include "pkg/server/control.h"

#include <gtest/gtest.h>

#include <tuple>

#include <atomic>
#include <thread>

#include "pkg/base/strings.h"
#include "pkg/crypto/keys.h"
#include "pkg/db/record.h"
#include "pkg/db/testing.h"
#include "pkg/server/adminkeys.h"

namespace korvel::server {
namespace {

using rpc::Code;

TEST(Bearer, FirstWellFormedValueWins) {
  struct Case {
    std::vector<std::string> values;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"bearer abc"}, ""},
      {{"Bearer "}, ""},
      {{"Bearer  x"}, " x"},
      {{"Basic zzz", "Bearer first", "Bearer second"}, "first"},
      {{"Bearer", "Bearer tok"}, "tok"},
  };
  // The cases pin the parsing rules. The scheme match is case-sensitive. Exactly one space after
  // "Bearer" is stripped, so "Bearer  x" yields " x". Values with nothing after the scheme are
  // skipped, and the first remaining Bearer value is returned even when later ones follow.
  for (const auto& c : cases) {
    CallContext ctx;
    ctx.authorization = c.values;
    EXPECT_EQ(bearerFrom(ctx), c.want);
  }
}

TEST(Predicates, StatusCodesAndMessages) {
  // The code and the text must both match: the same text under UNAUTHENTICATED, or as a plain
  // error with no code, is not a pending-approval refusal.
  EXPECT_TRUE(IsPendingApproval(rpc::Status(Code::kPermissionDenied, "pending approval")));
  EXPECT_FALSE(IsPendingApproval(rpc::Status(Code::kUnauthenticated, "pending approval")));
  EXPECT_FALSE(IsPendingApproval(Error("pending approval")));
  // The code and text are still found through a wrapping error.
  EXPECT_TRUE(IsNodeKeyExpired(Error::Wrap("ctx", rpc::Status(Code::kUnauthenticated, "node key expired"))));
  EXPECT_FALSE(IsNodeKeyExpired(Error()));
  // The refusals the server makes carry sentinels as well as their code and
  // text, so they are recognised however they are wrapped or worded.
  for (const auto& [err, code, text] : {std::tuple{PendingApproval(), Code::kPermissionDenied, "pending approval"},
                                        std::tuple{NodeKeyExpired(), Code::kUnauthenticated, "node key expired"}}) {
    EXPECT_EQ(rpc::CodeOf(err), code);
    EXPECT_EQ(err.message(), text);
    // Wrapped with WithCause, each sentinel answers only its own predicate, so the two refusals
    // are never confused.
    EXPECT_EQ(IsPendingApproval(Error::WithCause("stream ended", err)), code == Code::kPermissionDenied);
    EXPECT_EQ(IsNodeKeyExpired(Error::WithCause("stream ended", err)), code == Code::kUnauthenticated);
  }
  // An error made without an rpc code reports kUnknown.
  EXPECT_EQ(rpc::CodeOf(Error("plain")), Code::kUnknown);
  EXPECT_STREQ(rpc::CodeName(Code::kFailedPrecondition), "FailedPrecondition");
  // With no mesh id the context yields UNAUTHENTICATED "mesh_id missing", and with no admin key
  // the actor falls back to "admin".
  CallContext none;
  auto m = getMeshID(none);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "mesh_id missing");
  EXPECT_EQ(rpc::CodeOf(m.error()), Code::kUnauthenticated);
  EXPECT_EQ(adminActor(none), "admin");
}

// Each test gets a migrated database, a server built without an address allocator or notifier, and
// one admin key whose secret and id are kept for the cases.
class Authorization : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Stops when the base setup skipped the test or failed fatally, so no migration runs against
    // an unusable database.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(MigrateAll(*db_));
    cs_ = std::make_unique<ControlServer>(db_);
    auto k = CreateAdminKey(*db_, "t");
    adminKey_ = k->first;
    adminID_ = k->second.id;
  }
  // The id serves as both row id and public key, and the mesh is "mesh-<id>". Only the hash of the
  // session token is stored, so authorization must hash the bearer value to find the node.
  NodeModel AddNode(const std::string& id, const std::string& token, bool approved, std::optional<Time> expiry = {}) {
    NodeModel n;
    n.ID = n.PubKey = id;
    n.MeshID = "mesh-" + id;
    n.SessionTokenHash = HashSessionToken(token);
    n.Approved = approved;
    n.KeyExpiry = expiry;
    EXPECT_TRUE(db::Insert(*db_, n));
    return n;
  }
  // Prepends the service prefix to the bare method name, and turns success into kOk with an empty
  // message so every case compares the same way.
  std::pair<Code, std::string> Authorize(CallContext& ctx, const std::string& method) {
    auto st = cs_->authorize(ctx, std::string(kServicePrefix) + method);
    if (st) return {Code::kOk, ""};
    return {rpc::CodeOf(st.error()), st.error().message()};
  }
  std::unique_ptr<ControlServer> cs_;
  std::string adminKey_, adminID_;
};

TEST_P(Authorization, Table) {
  AddNode("n1", "tok-1", true);
  struct Case {
    std::string method;
    std::vector<std::string> auth;
    std::vector<std::string> mesh;
    Code code;
    std::string msg, meshID, nodeID, adminID;
  } cases[] = {
      {"RegisterNode", {}, {"m"}, Code::kOk, "", "m", "", ""},
      {"RegisterNode", {}, {""}, Code::kOk, "", "", "", ""},
      {"ListNodes", {}, {"m"}, Code::kUnauthenticated, "admin key required"},
      {"ListNodes", {"bearer " + adminKey_}, {"m"}, Code::kUnauthenticated, "admin key required"},
      {"ListNodes", {"Bearer nope", "Bearer " + adminKey_}, {}, Code::kUnauthenticated, "admin key required"},
      {"ApproveNode", {"Bearer " + adminKey_}, {"m2", "m3"}, Code::kOk, "", "m2", "", adminID_},
      {"SetACLPolicy", {"Bearer " + adminKey_}, {}, Code::kOk, "", "", "", adminID_},
      {"GetNetmap", {"Bearer "}, {}, Code::kUnauthenticated, "session token required"},
      {"Heartbeat", {"Bearer bad"}, {}, Code::kUnauthenticated, "invalid session token"},
      {"StreamNetmap", {"Bearer tok-1"}, {"ignored"}, Code::kOk, "", "mesh-n1", "n1", ""},
      {"UpdateEndpoints", {"Bearer " + adminKey_}, {}, Code::kUnauthenticated, "invalid session token"},
      {"Nope", {"Bearer " + adminKey_}, {}, Code::kUnauthenticated, "unknown method"},
  };
  // Between them the cases show how each kind of method is admitted. RegisterNode needs no
  // credentials and takes the first mesh value, even an empty one. Admin methods accept only the
  // first well-formed "Bearer" value, so "Bearer nope" hides a valid key after it. ApproveNode
  // keeps the first of several mesh values. Node methods take the mesh from the node's row and
  // ignore the metadata. An admin key is never accepted as a session token.
  for (auto& c : cases) {
    CallContext ctx;
    ctx.authorization = c.auth;
    ctx.meshIDMetadata = c.mesh;
    auto [code, msg] = Authorize(ctx, c.method);
    EXPECT_EQ(code, c.code) << c.method;
    EXPECT_EQ(msg, c.msg) << c.method;
    EXPECT_EQ(ctx.meshID, c.meshID) << c.method;
    EXPECT_EQ(ctx.nodeID, c.nodeID) << c.method;
    EXPECT_EQ(ctx.adminKeyID, c.adminID) << c.method;
  }
  // A method outside the service prefix is refused as unknown, like an unknown name inside it.
  CallContext reflection;
  auto st = cs_->authorize(reflection, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown method");
}

// The cases show the order of the checks. Key expiry comes before approval, so an expired and
// unapproved node reports "node key expired" and not "pending approval". An empty id fails before
// any lookup, and a missing row is NOT_FOUND.
TEST_P(Authorization, NodeAdmissionOrder) {
  Time past = Time::Now().Add(-std::chrono::hours(1));
  AddNode("expired-unapproved", "t1", false, past);
  AddNode("pending", "t2", false, Time::Now().Add(std::chrono::hours(1)));
  AddNode("ok", "t3", true);
  struct Case {
    std::string id;
    Code code;
    std::string msg;
  } cases[] = {
      {"", Code::kUnauthenticated, "session token required"},
      {"expired-unapproved", Code::kUnauthenticated, "node key expired"},
      {"pending", Code::kPermissionDenied, "pending approval"},
      {"gone", Code::kNotFound, "node not found"},
      {"ok", Code::kOk, ""},
  };
  for (const auto& c : cases) {
    CallContext ctx;
    ctx.nodeID = c.id;
    auto n = cs_->authorizedNode(ctx);
    if (c.code == Code::kOk) {
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(n->ID, "ok");
      continue;
    }
    ASSERT_FALSE(n) << c.id;
    EXPECT_EQ(rpc::CodeOf(n.error()), c.code) << c.id;
    EXPECT_EQ(n.error().message(), c.msg) << c.id;
  }
  // lookupNode refuses an empty id as INVALID_ARGUMENT. authorizedNode turns the same case into an
  // authentication failure.
  auto empty = cs_->lookupNode("");
  EXPECT_EQ(empty.error().message(), "node_id required");
  EXPECT_EQ(rpc::CodeOf(empty.error()), Code::kInvalidArgument);
}

// Instantiates the Authorization tests over the db::Driver parameter that GetParam reads below.
KORVEL_DB_TEST_SUITE(Authorization);

// A device re-registering while an administrator approves or deletes it: the
// administrator's change must stand, whichever commits first.
TEST_P(Authorization, RepeatRegistrationNeverUndoesAnApprovalOrADeletion) {
  const std::string key = "reusable-join-key";
  auto pub = crypto::GenerateKeyPair();
  ASSERT_TRUE(pub);
  NodeModel n;
  n.ID = n.PubKey = Base64Encode(crypto::AsBytes(pub->PublicKey));
  n.MeshID = "m";
  n.Hostname = "dev";
  n.IPAddress = "100.64.0.9";
  // Setting AuthKeyID to the first 16 characters of the key's hash ties the row to this join key,
  // so the request below takes the repeat-registration path.
  n.AuthKeyID = AuthService::HashKey(key).substr(0, 16);
  ASSERT_TRUE(db::Insert(*db_, n));
  RegisterRequest req{.nodeKey = n.PubKey, .hostname = "dev", .authKey = key};
  CallContext admin;
  admin.meshID = "m";
  // Every round resets the row to unapproved, then runs a registration and an approval at once.
  // Over 60 rounds the two meet in different orders, and after each one the approval must have
  // survived.
  for (int round = 0; round < 60; ++round) {
    ASSERT_TRUE(db_->Exec("UPDATE \"node_models\" SET \"approved\" = ? WHERE \"id\" = ?", {false, n.ID}));
    // The registration's result is ignored, because depending on the order it may succeed or be
    // refused.
    std::thread reg([&] { (void)cs_->RegisterNode(CallContext{}, req); });
    ASSERT_TRUE(cs_->ApproveNode(admin, n.ID));
    reg.join();
    auto after = db::First<NodeModel>(*db_, "\"id\" = ?", {n.ID});
    ASSERT_TRUE(after);
    ASSERT_TRUE(after->Approved) << "round " << round << ": the registration wrote back the unapproved row";
  }
  // Deletion rounds: however the delete and the registration interleave, no row may remain. The
  // row is reinserted afterwards so the next round starts from the same state.
  for (int round = 0; round < 30; ++round) {
    std::thread reg([&] { (void)cs_->RegisterNode(CallContext{}, req); });
    ASSERT_TRUE(db_->Exec("DELETE FROM \"node_models\" WHERE \"id\" = ? AND \"mesh_id\" = ?", {n.ID, n.MeshID}));
    reg.join();
    // Whatever the order, the node is gone afterwards (the registration
    // either came first or was told the node was deleted).
    ASSERT_EQ(*db::Count<NodeModel>(*db_, "\"id\" = ?", {n.ID}), 0) << "round " << round;
    ASSERT_TRUE(db::Insert(*db_, n));
  }
}

// Registration writes in one transaction, but a single-use key is spent on
// its own first: it stays spent when the registration fails afterwards, and
// it admits exactly one of several devices racing with it.
TEST_P(Authorization, SingleUseKeysAreSpentOnceAndStaySpentWhenRegistrationFails) {
  auto newKey = [&](bool reusable) {
    auto issued = cs_->auth().IssuePreAuthKey({.MeshID = "m", .User = "u", .Reusable = reusable});
    EXPECT_TRUE(issued) << issued.error().message();
    return issued ? issued->key : std::string();
  };
  auto nodeKey = [] { return Base64Encode(crypto::AsBytes(crypto::GenerateKeyPair()->PublicKey)); };
  // Reads the key's Used flag from its stored row, looked up by the key's hash.
  auto used = [&](const std::string& key) {
    return db::First<PreAuthKey>(*db_, "\"key_hash\" = ?", {AuthService::HashKey(key)})->Used;
  };
  // Without an address allocator every new registration fails after the
  // key check.
  const std::string once = newKey(false);
  auto failed = cs_->RegisterNode(CallContext{}, {.nodeKey = nodeKey(), .authKey = once});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to allocate IP: no address allocator");
  EXPECT_TRUE(used(once)) << "the key stays spent";
  EXPECT_EQ(*db::Count<NodeModel>(*db_), 0) << "and nothing of the node was kept";
  // The same failure with a reusable key leaves Used false.
  const std::string many = newKey(true);
  ASSERT_FALSE(cs_->RegisterNode(CallContext{}, {.nodeKey = nodeKey(), .authKey = many}));
  EXPECT_FALSE(used(many)) << "a reusable key is never marked";

  // A second server on the same database, with addresses held in the database store, so
  // registrations can succeed.
  ControlServer withAddresses(db_, std::make_shared<ipam::MeshIPAM>(
                                       std::make_shared<ipam::Allocator>(std::make_shared<ipam::DatabaseIPStore>())));
  const std::string race = newKey(false);
  std::atomic<int> admitted{0}, refused{0};
  std::vector<std::thread> devices;
  // Six devices race with one single-use key. Exactly one may be admitted, and the other five must
  // see "pre-auth key already used"; any other error fails the test.
  for (int i = 0; i < 6; ++i) {
    devices.emplace_back([&] {
      auto r = withAddresses.RegisterNode(CallContext{}, {.nodeKey = nodeKey(), .authKey = race});
      if (r) {
        ++admitted;
      } else if (r.error().message() == "pre-auth key already used") {
        ++refused;
      } else {
        ADD_FAILURE() << r.error().message();
      }
    });
  }
  for (auto& d : devices) d.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(*db::Count<NodeModel>(*db_), 1);
  // Five node.rejected events match the five refusals. Each refusal is recorded even though its
  // registration's transaction did not commit.
  auto refusals = db_->QueryInt("SELECT COUNT(*) FROM \"audit_events\" WHERE \"action\" = 'node.rejected'");
  ASSERT_TRUE(refusals);
  EXPECT_EQ(*refusals, 5) << "every refused device is on record";
}

// The database's store of held addresses, with something another instance
// does in between run once, right after this instance's first read.
class MeanwhileOnce : public ipam::DatabaseIPStore {
 public:
  using Hook = std::function<void(const std::string& mesh, std::vector<uint32_t>& held)>;
  // The hook may rewrite the held list it is given, or write to the database, before the
  // registration sees the list.
  explicit MeanwhileOnce(Hook hook) : hook_(std::move(hook)) {}
  Result<std::vector<uint32_t>> GetAllAllocatedIPs(db::Querier& q, const std::string& mesh) override {
    auto held = DatabaseIPStore::GetAllAllocatedIPs(q, mesh);
    // done_ is post-incremented, so only the first successful read runs the hook; later reads,
    // including any retry, see the database as it is.
    if (held && !done_++) hook_(mesh, *held);
    return held;
  }
  // Does nothing on prefetch, so the held addresses this store hands out come from
  // GetAllAllocatedIPs, where the hook runs.
  void PrefetchAllocatedIPs(db::Querier&, const std::string&) override {}

 private:
  Hook hook_;
  int done_ = 0;
};

// A control service of its own (another instance) on the same database.
std::unique_ptr<ControlServer> Instance(std::shared_ptr<db::Db> db, std::shared_ptr<ipam::Store> store) {
  // Each call builds its own allocator and store, so two instances share only the database, as
  // separate processes would.
  return std::make_unique<ControlServer>(
      std::move(db), std::make_shared<ipam::MeshIPAM>(std::make_shared<ipam::Allocator>(std::move(store))));
}

// A new node whose address another instance took between the read and the
// commit still registers, once, at the next free address.
TEST_P(Authorization, ANewNodeWhoseAddressWasTakenMeanwhileRegistersOnceAtTheNextOne) {
  NodeModel other;
  other.ID = other.PubKey = "other-instance";
  other.MeshID = "m";
  other.IPAddress = "100.64.0.1";
  ASSERT_TRUE(db::Insert(*db_, other));
  // The held addresses are read without the lowest one: as if another
  // instance committed that address just after this one read them.
  auto stale = Instance(db_, std::make_shared<MeanwhileOnce>([](const std::string&, std::vector<uint32_t>& held) {
    if (!held.empty()) held.erase(held.begin());
  }));
  auto issued = stale->auth().IssuePreAuthKey({.MeshID = "m", .User = "u", .Reusable = true});
  ASSERT_TRUE(issued) << issued.error().message();
  const std::string key = Base64Encode(crypto::AsBytes(crypto::GenerateKeyPair()->PublicKey));
  auto r = stale->RegisterNode(CallContext{}, {.nodeKey = key, .hostname = "late", .authKey = issued->key});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->node.IPAddress, "100.64.0.2");
  EXPECT_EQ(db::First<NodeModel>(*db_, "\"id\" = ?", {key})->IPAddress, "100.64.0.2");
  EXPECT_EQ(*db::Count<NodeModel>(*db_), 2);
  // One node.registered record shows that the retried attempt did not audit the registration a
  // second time.
  auto audits = db_->QueryInt("SELECT COUNT(*) FROM \"audit_events\" WHERE \"action\" = 'node.registered'");
  ASSERT_TRUE(audits);
  EXPECT_EQ(*audits, 1) << "one registration, one record";
}

// Another instance registers the same device key between this
// registration's read and its commit (PostgreSQL writes the new row with the
// COMMIT). The unique key decides: this one fails, and the winner's session
// stays valid instead of being replaced as if this were a repeat.
TEST_P(Authorization, TheSameNewKeyRegisteredMeanwhileFailsAndLeavesTheWinnersSession) {
  // Only PostgreSQL lets another writer insert the same key while this transaction is open.
  if (GetParam() != db::Driver::kPostgres)
    GTEST_SKIP() << "SQLite writes the row inside the transaction, which another writer cannot enter";
  const std::string key = Base64Encode(crypto::AsBytes(crypto::GenerateKeyPair()->PublicKey));
  // During the loser's first address read, inserts the winning row under the same key with its own
  // session token and address 100.64.0.9.
  auto loser = Instance(db_, std::make_shared<MeanwhileOnce>([&](const std::string& mesh, std::vector<uint32_t>&) {
    NodeModel winner;
    winner.ID = winner.PubKey = key;
    winner.MeshID = mesh;
    winner.IPAddress = "100.64.0.9";
    winner.SessionTokenHash = HashSessionToken("winner-token");
    EXPECT_TRUE(db::Insert(*db_, winner));
  }));
  auto issued = loser->auth().IssuePreAuthKey({.MeshID = "m", .User = "u", .Reusable = true});
  ASSERT_TRUE(issued) << issued.error().message();
  auto r = loser->RegisterNode(CallContext{}, {.nodeKey = key, .hostname = "twice", .authKey = issued->key});
  ASSERT_FALSE(r);
  // The loser fails with INTERNAL and the "failed to register node: " prefix. The row checks below
  // show it did not fall back to treating the node as a repeat and rewriting its token or address.
  EXPECT_EQ(rpc::CodeOf(r.error()), Code::kInternal);
  EXPECT_TRUE(HasPrefix(r.error().message(), "failed to register node: ")) << r.error().message();
  auto row = db::First<NodeModel>(*db_, "\"id\" = ?", {key});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->SessionTokenHash, HashSessionToken("winner-token"));
  EXPECT_EQ(row->IPAddress, "100.64.0.9");
}

// Two instances (each with its own allocator) registering new devices into
// one mesh at the same moment choose the same lowest free addresses over and
// over; every registration still succeeds, each with an address of its own.
TEST_P(Authorization, TwoInstancesRegisteringIntoOneMeshAtOnceAllSucceed) {
  // Two instances, each with its own database-backed store, so neither allocator knows what the
  // other just chose.
  auto a = Instance(db_, std::make_shared<ipam::DatabaseIPStore>());
  auto b = Instance(db_, std::make_shared<ipam::DatabaseIPStore>());
  auto issued = a->auth().IssuePreAuthKey({.MeshID = "m", .User = "u", .Reusable = true});
  ASSERT_TRUE(issued) << issued.error().message();
  constexpr int kPerThread = 25;
  std::vector<std::thread> devices;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    devices.emplace_back([&, t] {
      // Odd threads use instance a and even threads use b, so both instances register into mesh
      // "m" at the same time.
      ControlServer& via = t % 2 ? *a : *b;
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = Base64Encode(crypto::AsBytes(crypto::GenerateKeyPair()->PublicKey));
        auto r = via.RegisterNode(CallContext{}, {.nodeKey = key, .authKey = issued->key});
        if (r)
          ++ok;
        else
          ADD_FAILURE() << r.error().message();
      }
    });
  }
  for (auto& d : devices) d.join();
  // All 8 × 25 = 200 registrations must succeed. The distinct-address count of 200 shows no two
  // nodes share an address.
  EXPECT_EQ(ok.load(), 8 * kPerThread);
  auto distinct = db_->QueryInt("SELECT COUNT(DISTINCT \"ip_address\") FROM \"node_models\" WHERE \"mesh_id\" = 'm'");
  ASSERT_TRUE(distinct);
  EXPECT_EQ(*distinct, 8 * kPerThread);
}

}  // namespace
}  // namespace korvel::server
