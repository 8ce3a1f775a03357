// The node lifecycle through the real korvel-server over pinned TLS, on
// SQLite and on PostgreSQL: joining, coming back, reinstalling, approval,
// relay credentials, netmap streams and the ephemeral janitor.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "control.grpc.pb.h"
#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/keys.h"
#include "pkg/db/db.h"
#include "pkg/db/record.h"
#include "pkg/db/testing.h"
#include "pkg/relay/token.h"
#include "pkg/server/authkeys.h"
#include "pkg/server/models.h"
#include "pkg/server/policy.h"
#include "tests/server/harness.h"
#include "tests/server/node_client.h"

namespace korvel::e2e {
namespace {

using C = grpc::StatusCode;
// Shared by both ends: Start passes it to the server as KORVEL_RELAY_SECRET, and the tests check
// the relay tokens the server issues with relay::VerifyMembershipToken under the same value, so
// the two must stay equal.
const std::string kSecret = "relay-secret-for-tests";

// Mesh settings straight into the database (the HTTP API does this later).
#define MeshSettingsSave(mesh, approval)                        \
  do {                                                          \
    server::MeshSettings s = server::DefaultMeshSettings(mesh); \
    s.RequireApproval = approval;                               \
    ASSERT_TRUE(server::SaveMeshSettings(*db_, s));             \
  } while (0)

// Each test runs once per database driver, with a fresh test database, a real server working in
// its own temp dir, a stub on a pinned channel, and a direct database handle for setting up states
// the API cannot reach (backdated last_seen, revoked keys, broken policies).
class Lifecycle : public ::testing::TestWithParam<db::Driver> {
 protected:
  // On PostgreSQL the test is skipped unless a DSN is configured. The test's own handle on the
  // same DSN is opened only after the server reports Ready.
  void SetUp() override {
    if (GetParam() == db::Driver::kPostgres && !db::testing::PostgresDSN())
      GTEST_SKIP() << "KORVEL_TEST_PG_DSN is not set";
    // A non-empty error() means the database could not be prepared, and nothing after it can run.
    tdb_ = std::make_unique<db::testing::TestDatabase>(GetParam());
    ASSERT_TRUE(tdb_->error().empty()) << tdb_->error();
    Start();
    auto d = db::Db::Open(GetParam(), tdb_->dsn());
    ASSERT_TRUE(d) << d.error().message();
    db_ = *d;
  }
  // Can be called again to restart. Resetting first destroys the old Server. The new one reuses
  // dir_ and the same database, so stored rows survive, which the janitor test relies on. The
  // Server constructor picks fresh ports, so the stub is rebuilt as well. Passing {} drops the
  // relay secret entirely.
  void Start(std::map<std::string, std::string> env = {{"KORVEL_RELAY_SECRET", kSecret}}) {
    server_.reset();
    server_ = std::make_unique<Server>(dir_.path,
                                       std::vector<std::string>{"--db=" + tdb_->dsn(), "--admin-key=" + admin_}, env);
    ASSERT_TRUE(server_->Ready()) << server_->proc->Stderr();
    stub_ = v1::ControlService::NewStub(PinnedChannel(*server_));
  }
  // Admin calls carry the admin bearer plus the mesh_id metadata that selects the mesh. The fixed
  // user shows up in the audit detail checked by AdministratorMethods.
  grpc::Status CreateKey(const std::string& mesh, v1::CreatePreAuthKeyResponse* out, bool reusable = true,
                         bool ephemeral = false) {
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + admin_);
    c.AddMetadata("mesh_id", mesh);
    v1::CreatePreAuthKeyRequest req;
    req.set_reusable(reusable);
    req.set_ephemeral(ephemeral);
    req.set_user_id("alice@example.com");
    return stub_->CreatePreAuthKey(&c, req, out);
  }
  // On failure it records a non-fatal failure and returns an empty key, so later registrations
  // fail visibly instead of the test stopping here.
  std::string Key(const std::string& mesh = "m", bool reusable = true, bool ephemeral = false) {
    v1::CreatePreAuthKeyResponse r;
    auto st = CreateKey(mesh, &r, reusable, ephemeral);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return r.key();
  }
  // Registration carries no authorization metadata: the pre-auth key travels in the request body.
  // An empty machine argument sends an empty machine key.
  grpc::Status Register(const std::string& nodeKey, const std::string& authKey, v1::RegisterNodeResponse* out,
                        const std::string& hostname = "laptop", const std::string& machine = "",
                        const std::string& os = "linux") {
    grpc::ClientContext c;
    v1::RegisterNodeRequest req;
    req.set_node_key(nodeKey);
    req.set_auth_key(authKey);
    req.set_hostname(hostname);
    req.set_machine_key(machine);
    req.set_os(os);
    return stub_->RegisterNode(&c, req, out);
  }
  // Uses EXPECT, not ASSERT, so a failed registration yields a default response and the test goes
  // on.
  v1::RegisterNodeResponse MustRegister(const std::string& nodeKey, const std::string& authKey,
                                        const std::string& hostname = "laptop", const std::string& machine = "",
                                        const std::string& os = "linux") {
    v1::RegisterNodeResponse r;
    auto st = Register(nodeKey, authKey, &r, hostname, machine, os);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return r;
  }
  // Node calls authenticate with the session token from registration as a bearer. Each call gets a
  // fresh ClientContext, since a gRPC context serves a single call.
  template <typename Fn>
  grpc::Status AsNode(const std::string& token, Fn fn) {
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + token);
    return fn(c);
  }
  grpc::Status Netmap(const std::string& token, v1::NetmapResponse* out) {
    return AsNode(token, [&](grpc::ClientContext& c) { return stub_->GetNetmap(&c, {}, out); });
  }
  grpc::Status Heartbeat(const std::string& token, v1::HeartbeatResponse* out) {
    return AsNode(token, [&](grpc::ClientContext& c) { return stub_->Heartbeat(&c, {}, out); });
  }
  // An empty list clears the node's endpoints. StreamsFollowChanges uses both forms, and any call
  // here also serves as an event that wakes open netmap streams.
  grpc::Status Endpoints(const std::string& token, std::vector<std::string> eps) {
    v1::UpdateEndpointsRequest req;
    for (auto& e : eps) req.add_endpoints(e);
    v1::UpdateEndpointsResponse r;
    return AsNode(token, [&](grpc::ClientContext& c) { return stub_->UpdateEndpoints(&c, req, &r); });
  }
  // The mesh comes from the metadata, so approving a node under another mesh answers "node not
  // found".
  grpc::Status Approve(const std::string& mesh, const std::string& id) {
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + admin_);
    c.AddMetadata("mesh_id", mesh);
    v1::ApproveNodeRequest req;
    req.set_node_id(id);
    v1::ApproveNodeResponse r;
    return stub_->ApproveNode(&c, req, &r);
  }
  // Reads one integer straight from the database, bypassing the server.
  int64_t Count(const std::string& sql, const db::Params& p = {}) { return *db_->QueryInt(sql, p); }

  // Destroyed last: members are torn down in reverse order, so the server process goes before its
  // working directory and before the test database is dropped.
  TempDir dir_;
  // Given to the server as --admin-key. Audit records name the actor by the first 16 hex digits of
  // its SHA-256.
  std::string admin_ = std::string(48, 'a');
  std::unique_ptr<db::testing::TestDatabase> tdb_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<v1::ControlService::Stub> stub_;
  std::shared_ptr<db::Db> db_;
};

// Three nodes asking for the same hostname get "laptop", "laptop-2" and "laptop-3". Addresses are
// handed out in order from 100.64.0.1. A node's id is its node key, and session tokens are 64
// characters long.
TEST_P(Lifecycle, JoinRejoinHostnamesAndTokens) {
  std::string key = Key();
  std::string k1 = NewNodeKey(), k2 = NewNodeKey(), k3 = NewNodeKey();
  auto r1 = MustRegister(k1, key), r2 = MustRegister(k2, key), r3 = MustRegister(k3, key);
  EXPECT_EQ(r1.node().hostname(), "laptop");
  EXPECT_EQ(r2.node().hostname(), "laptop-2");
  EXPECT_EQ(r3.node().name(), "laptop-3");
  EXPECT_EQ(r1.node().ipv4_address(), "100.64.0.1");
  EXPECT_EQ(r2.node().ipv4_address(), "100.64.0.2");
  EXPECT_EQ(r1.node().allowed_ips(0), "100.64.0.1/32");
  EXPECT_EQ(r1.node().id(), k1);
  EXPECT_EQ(r1.session_token().size(), 64u);
  EXPECT_TRUE(r1.error().empty());
  EXPECT_EQ(r1.relay_access(), v1::RELAY_ACCESS_ENABLED);
  auto mesh = relay::VerifyMembershipToken(kSecret, r1.relay_token(), k1, Time::Now());
  ASSERT_TRUE(mesh) << mesh.error().message();
  EXPECT_EQ(*mesh, "m");

  // The same node key comes back: same address, a new token, the old one dead.
  auto again = MustRegister(k1, key, "laptop");
  // Re-registering k1 keeps its row, so "laptop" is not counted as taken by itself.
  EXPECT_EQ(again.node().ipv4_address(), "100.64.0.1");
  EXPECT_EQ(again.node().hostname(), "laptop") << "its own name is not a clash";
  v1::NetmapResponse nm;
  EXPECT_EQ(Netmap(r1.session_token(), &nm).error_message(), "invalid session token");
  ASSERT_TRUE(Netmap(again.session_token(), &nm).ok());
  EXPECT_EQ(nm.self().id(), k1);
  // Two peers: the two other laptops. The node itself appears only as self, never among its peers.
  EXPECT_EQ(nm.peers_size(), 2);
  EXPECT_FALSE(nm.policy_enforced());
  EXPECT_EQ(nm.filter_rules_size(), 0);
  EXPECT_FALSE(nm.has_dns_config());
  for (const auto& p : nm.peers()) {
    EXPECT_NE(p.id(), k1);
    EXPECT_TRUE(p.tags().empty());
    EXPECT_FALSE(p.has_last_seen());
  }

  // Refusals.
  v1::RegisterNodeResponse r;
  // Each refusal pairs a status code with its exact message. The 31-byte key is one byte short of
  // a public key, and the last case pairs a valid key from another mesh with an existing node.
  struct Case {
    std::string node, key;
    C code;
    std::string msg;
  } cases[] = {
      {"", key, C::INVALID_ARGUMENT, "node_key required"},
      {Base64Encode(std::string(31, 'x')), key, C::INVALID_ARGUMENT,
       "node_key must be a base64-encoded 32-byte public key"},
      {k1, "", C::UNAUTHENTICATED, "pre-auth key required"},
      {NewNodeKey(), "nope", C::UNAUTHENTICATED, "invalid pre-auth key"},
      {k1, Key("other-mesh"), C::PERMISSION_DENIED, "key belongs to a different mesh"},
  };
  for (const auto& c : cases) {
    auto st = Register(c.node, c.key, &r);
    EXPECT_EQ(st.error_code(), c.code) << c.msg;
    EXPECT_EQ(st.error_message(), c.msg);
  }
  // At least three of the refusals above must leave a failed node.rejected audit event.
  EXPECT_GE(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'node.rejected' AND success = ?", {false}), 3);
  grpc::ClientContext c;
  v1::RegisterNodeRequest many;
  many.set_node_key(NewNodeKey());
  // With i from 0 to 32 this is 33 routes, one over the limit of 32. The request has no auth key
  // at all, yet the answer names the routes, so the route count is checked before the key.
  for (int i = 0; i < 33; ++i) many.add_advertised_routes("10.0." + std::to_string(i) + ".0/24");
  auto st = stub_->RegisterNode(&c, many, &r);
  EXPECT_EQ(st.error_code(), C::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "advertised_routes: 33 routes advertised, at most 32 allowed");
}

// Reinstall means a new node key with a known machine key. The machine key matches after its
// surrounding spaces are trimmed. Under the key that admitted the node, the new key takes over the
// old address and hostname and the old row is deleted. Under another key, a second node is made
// and the refusal is audited.
TEST_P(Lifecycle, ReinstallReattachesOnlyWithTheAdmissionKey) {
  std::string keyA = Key(), keyB = Key();
  std::string k1 = NewNodeKey(), k2 = NewNodeKey(), k3 = NewNodeKey();
  auto first = MustRegister(k1, keyA, "desk", "machine-1");
  auto moved = MustRegister(k2, keyA, "", " machine-1 ");
  EXPECT_EQ(moved.node().id(), k2);
  EXPECT_EQ(moved.node().ipv4_address(), first.node().ipv4_address()) << "the address survives a reinstall";
  EXPECT_EQ(moved.node().hostname(), "desk");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM node_models WHERE id = ?", {k1}), 0);
  auto other = MustRegister(k3, keyB, "desk", "machine-1");
  EXPECT_NE(other.node().ipv4_address(), first.node().ipv4_address()) << "another key makes a second node";
  EXPECT_EQ(other.node().hostname(), "desk-2");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE detail = ?",
                  {std::string("machine-key reattach refused: not the key this node was admitted with")}),
            1);
  // Admission key used up or revoked: the device's own key still admits it,
  // unless revoked.
  std::string once = Key("m", false);
  // A single-use key admits k4 once; re-registering the same node key with it still works.
  // Revoking it is done in the database, by the id that is the first 16 hex digits of the key's
  // SHA-256.
  std::string k4 = NewNodeKey();
  MustRegister(k4, once, "phone");
  v1::RegisterNodeResponse r;
  EXPECT_TRUE(Register(k4, once, &r, "phone").ok()) << "its own single-use key, already used";
  ASSERT_TRUE(db_->Exec("UPDATE pre_auth_keys SET revoked = ? WHERE id = ?", {true, Sha256Hex(once).substr(0, 16)}));
  auto st = Register(k4, once, &r, "phone");
  EXPECT_EQ(st.error_code(), C::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "the pre-auth key this device was admitted with has been revoked");
}

// When an iOS device registers, an older iOS row named "localhost" and one idle for 31 minutes are
// both removed, and the new node gets the hostname it asked for unchanged.
TEST_P(Lifecycle, MobileReinstallPrunesStaleRows) {
  std::string key = Key();
  std::string old1 = NewNodeKey(), old2 = NewNodeKey(), fresh = NewNodeKey();
  MustRegister(old1, key, "localhost", "", "ios");
  MustRegister(old2, key, "iphone", "", "ios");
  ASSERT_TRUE(db_->Exec("UPDATE node_models SET last_seen = ? WHERE id = ?",
                        {Time::Now().Add(-std::chrono::minutes(31)), old2}));
  auto r = MustRegister(fresh, key, "iPhone", "", "iOS");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM node_models WHERE id IN (?, ?)", {old1, old2}), 0);
  EXPECT_EQ(r.node().hostname(), "iPhone");
}

// With approval required, a new node gets no relay token, and every node call answers "pending
// approval" until an admin approves it in the right mesh.
TEST_P(Lifecycle, ApprovalRelayAccessAndHeartbeats) {
  MeshSettingsSave("m", true);
  std::string key = Key();
  std::string k = NewNodeKey();
  auto r = MustRegister(k, key);
  EXPECT_FALSE(r.node().approved());
  EXPECT_EQ(r.relay_access(), v1::RELAY_ACCESS_UNAVAILABLE);
  EXPECT_TRUE(r.relay_token().empty());
  v1::NetmapResponse nm;
  auto st = Netmap(r.session_token(), &nm);
  EXPECT_EQ(st.error_code(), C::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "pending approval");
  // A fixed timestamp far in the past makes any refresh of last_seen visible as a later value.
  Time old = Time::FromUnix(1600000000);
  ASSERT_TRUE(db_->Exec("UPDATE node_models SET last_seen = ? WHERE id = ?", {old, k}));
  v1::HeartbeatResponse hb;
  EXPECT_EQ(Heartbeat(r.session_token(), &hb).error_message(), "pending approval");
  // The heartbeat is refused, yet last_seen moves past the old value.
  EXPECT_GT(db_->QueryRow("SELECT last_seen FROM node_models WHERE id = ?", {k})->TimeAt(0), old)
      << "a refused heartbeat of an unapproved node still counts as a sign of life";
  EXPECT_EQ(Approve("other", k).error_message(), "node not found");
  ASSERT_TRUE(Approve("m", k).ok());
  ASSERT_TRUE(Heartbeat(r.session_token(), &hb).ok());
  EXPECT_EQ(hb.relay_access(), v1::RELAY_ACCESS_ENABLED);
  EXPECT_EQ(*relay::VerifyMembershipToken(kSecret, hb.relay_token(), k, Time::Now()), "m");

  // A policy that disables relaying keeps heartbeats working but withholds the relay token and
  // reports the restriction.
  ASSERT_TRUE(server::SavePolicy(
      *db_, "m", R"({"disableRelay": true, "acls": [{"action": "accept", "src": ["*"], "dst": ["*:*"]}]})"));
  ASSERT_TRUE(Heartbeat(r.session_token(), &hb).ok());
  EXPECT_EQ(hb.relay_access(), v1::RELAY_ACCESS_RESTRICTED_BY_POLICY);
  EXPECT_TRUE(hb.relay_token().empty());

  // Expired key: refused, nothing refreshed.
  ASSERT_TRUE(
      db_->Exec("UPDATE node_models SET key_expiry = ?, last_seen = ? WHERE id = ?", {Time::Now().Add(-1s), old, k}));
  st = Heartbeat(r.session_token(), &hb);
  EXPECT_EQ(st.error_code(), C::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "node key expired");
  EXPECT_EQ(db_->QueryRow("SELECT last_seen FROM node_models WHERE id = ?", {k})->TimeAt(0), old);
}

// Restarting with an empty environment leaves the relay secret unset. The server logs that, and
// every node gets RELAY_ACCESS_UNAVAILABLE.
TEST_P(Lifecycle, WithoutRelaySecretEveryoneIsUnavailable) {
  Start({});
  EXPECT_NE(server_->proc->Stderr().find("KORVEL_RELAY_SECRET is not set"), std::string::npos);
  auto r = MustRegister(NewNodeKey(), Key());
  EXPECT_EQ(r.relay_access(), v1::RELAY_ACCESS_UNAVAILABLE);
}

// A netmap stream opened by node a must send a new map after each change it is subscribed to: a
// peer joining, a peer's endpoints being set or cleared, and key expiry, which ends the stream.
TEST_P(Lifecycle, StreamsFollowChanges) {
  std::string key = Key();
  std::string ka = NewNodeKey(), kb = NewNodeKey();
  auto a = MustRegister(ka, key, "a");
  StreamReader stream(*stub_, a.session_token());
  auto first = stream.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->self().id(), ka);
  EXPECT_EQ(first->peers_size(), 0);

  auto b = MustRegister(kb, key, "b");
  ASSERT_TRUE(stream.WaitFor([&](const v1::NetmapResponse& m) { return m.peers_size() == 1; }));
  ASSERT_TRUE(Endpoints(b.session_token(), {"198.51.100.7:41641", " [2001:db8::1]:41641"}).ok());
  auto withEps = stream.WaitFor(
      [&](const v1::NetmapResponse& m) { return m.peers_size() == 1 && m.peers(0).endpoints_size() == 2; });
  ASSERT_TRUE(withEps);
  EXPECT_EQ(withEps->peers(0).endpoints(1), " [2001:db8::1]:41641") << "endpoints are not trimmed";
  ASSERT_TRUE(Endpoints(b.session_token(), {}).ok());
  ASSERT_TRUE(stream.WaitFor(
      [&](const v1::NetmapResponse& m) { return m.peers_size() == 1 && m.peers(0).endpoints_size() == 0; }));

  // A stored policy that no longer parses: the stream waits without sending.
  ASSERT_TRUE(db_->Exec("INSERT INTO acl_policy_models (mesh_id, policy, updated_at) VALUES (?, ?, ?)",
                        {std::string("m"), std::string("{not json"), Time::Now()}));
  v1::NetmapResponse nm;
  auto st = Netmap(a.session_token(), &nm);
  EXPECT_EQ(st.error_code(), C::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message().rfind("ACL policy is not usable: acl: parse policy: ", 0), 0u) << st.error_message();
  // An endpoint change that would otherwise have produced a stream update.
  ASSERT_TRUE(Endpoints(b.session_token(), {"x"}).ok());
  EXPECT_FALSE(stream.Next(1s));
  EXPECT_FALSE(stream.Ended(0ms));
  // Removing the broken policy lets the following expiry step run under an open mesh again.
  ASSERT_TRUE(db_->Exec("DELETE FROM acl_policy_models"));

  // Key expiry ends the stream at the next event.
  ASSERT_TRUE(db_->Exec("UPDATE node_models SET key_expiry = ? WHERE id = ?", {Time::Now().Add(-1s), ka}));
  ASSERT_TRUE(Endpoints(b.session_token(), {"y"}).ok());
  auto ended = stream.Ended(8s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error_code(), C::UNAUTHENTICATED);
  EXPECT_EQ(ended->error_message(), "node key expired");
}

// After a's row is deleted its stream neither sends nor ends. On SIGTERM the server waits for open
// streams until its drain limit, so shutdown takes between 9 and 14 seconds and still exits with
// 0.
TEST_P(Lifecycle, DeletedNodeStreamStaysOpenAndShutdownEndsIt) {
  std::string key = Key();
  auto a = MustRegister(NewNodeKey(), key, "a");
  auto b = MustRegister(NewNodeKey(), key, "b");
  StreamReader stream(*stub_, a.session_token());
  ASSERT_TRUE(stream.Next());
  ASSERT_TRUE(db_->Exec("DELETE FROM node_models WHERE id = ?", {a.node().id()}));
  ASSERT_TRUE(Endpoints(b.session_token(), {"z"}).ok());
  EXPECT_FALSE(stream.Next(1500ms));
  EXPECT_FALSE(stream.Ended(0ms));
  auto t0 = std::chrono::steady_clock::now();
  server_->proc->Signal(SIGTERM);
  auto code = server_->proc->Wait(20s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(code, 0);
  EXPECT_LT(took, 14s);
  EXPECT_GE(took, 9s) << "the open stream holds the drain until its limit";
  EXPECT_NE(server_->proc->Stderr().find("gRPC drain timed out; closing long-lived streams"), std::string::npos);
  EXPECT_TRUE(stream.Ended(5s));
}

// The key is reusable and ephemeral. One node is backdated 11 minutes and the other 9, on either
// side of the 10-minute idle limit named in the audit detail. Restarting runs the janitor at
// startup, so only the idle node is removed.
TEST_P(Lifecycle, EphemeralNodesIdleTooLongAreSwept) {
  std::string key = Key("m", true, true);
  auto idle = MustRegister(NewNodeKey(), key, "idle");
  auto busy = MustRegister(NewNodeKey(), key, "busy");
  ASSERT_TRUE(db_->Exec("UPDATE node_models SET last_seen = ? WHERE id = ?",
                        {Time::Now().Add(-std::chrono::minutes(11)), idle.node().id()}));
  ASSERT_TRUE(db_->Exec("UPDATE node_models SET last_seen = ? WHERE id = ?",
                        {Time::Now().Add(-std::chrono::minutes(9)), busy.node().id()}));
  // The janitor sweeps at start.
  Start();
  ASSERT_TRUE(server_->proc->WaitForLog("Removed 1 idle ephemeral node(s)")) << server_->proc->Stderr();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM node_models WHERE id = ?", {idle.node().id()}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM node_models WHERE id = ?", {busy.node().id()}), 1);
  auto ev = db_->QueryRow("SELECT actor, detail FROM audit_events WHERE action = 'node.removed'");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Text(0), "ephemeral-janitor");
  EXPECT_EQ(ev->Text(1), "ephemeral node " + idle.node().id() + " (idle) idle for more than 10m0s");
}

// The policy text contains a // comment, which SavePolicy accepts. Web nodes may reach only the db
// node on 5432, so a web node sees just db and gets no filter rules, while db sees both web nodes
// in one rule for its own /32.
TEST_P(Lifecycle, PolicyShapesNetmaps) {
  ASSERT_TRUE(server::SavePolicy(*db_, "m", R"({
    // web talks to db, nothing else
    "tagOwners": {"tag:web": [], "tag:db": []},
    "acls": [{"action": "accept", "src": ["tag:web"], "dst": ["tag:db:5432"]}]
  })"));
  // Tagged keys need their tags declared in tagOwners first, and the policy above declares both.
  auto tagged = [&](const std::string& tag) {
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + admin_);
    c.AddMetadata("mesh_id", "m");
    v1::CreatePreAuthKeyRequest req;
    req.set_reusable(true);
    req.add_auto_tags(tag);
    v1::CreatePreAuthKeyResponse r;
    EXPECT_TRUE(stub_->CreatePreAuthKey(&c, req, &r).ok());
    return r.key();
  };
  std::string web = tagged("tag:web"), dbk = tagged("tag:db");
  auto w1 = MustRegister(NewNodeKey(), web, "web1");
  auto w2 = MustRegister(NewNodeKey(), web, "web2");
  auto d = MustRegister(NewNodeKey(), dbk, "db");
  v1::NetmapResponse nm;
  ASSERT_TRUE(Netmap(w1.session_token(), &nm).ok());
  EXPECT_TRUE(nm.policy_enforced());
  ASSERT_EQ(nm.peers_size(), 1) << "web nodes do not see each other";
  EXPECT_EQ(nm.peers(0).hostname(), "db");
  EXPECT_EQ(nm.filter_rules_size(), 0) << "nothing may reach a web node";
  ASSERT_TRUE(Netmap(d.session_token(), &nm).ok());
  EXPECT_EQ(nm.peers_size(), 2);
  ASSERT_EQ(nm.filter_rules_size(), 1);
  EXPECT_EQ(nm.filter_rules(0).src_ips_size(), 2);
  ASSERT_EQ(nm.filter_rules(0).dst_ports_size(), 1);
  EXPECT_EQ(nm.filter_rules(0).dst_ports(0).net(), d.node().ipv4_address() + "/32");
  EXPECT_EQ(nm.filter_rules(0).dst_ports(0).port_start(), 5432u);
  EXPECT_EQ(nm.filter_rules(0).dst_ports(0).port_end(), 5432u);
  // A policy that allows nothing: enforced, no rules, nobody visible.
  ASSERT_TRUE(server::SavePolicy(*db_, "m", "{}"));
  ASSERT_TRUE(Netmap(w2.session_token(), &nm).ok());
  EXPECT_TRUE(nm.policy_enforced());
  EXPECT_EQ(nm.peers_size(), 0);
  // Blank text removes the policy: open again.
  ASSERT_TRUE(server::SavePolicy(*db_, "m", "  "));
  ASSERT_TRUE(Netmap(w2.session_token(), &nm).ok());
  EXPECT_FALSE(nm.policy_enforced());
  EXPECT_EQ(nm.peers_size(), 2);
}

// Changes made through the HTTP admin API over TLS (policy set and cleared, node deleted, node
// approved) must each reach a netmap stream that is already open.
TEST_P(Lifecycle, HTTPChangesReachOpenStreams) {
  std::string key = Key();
  auto a = MustRegister(NewNodeKey(), key, "a");
  auto b = MustRegister(NewNodeKey(), key, "b");
  StreamReader stream(*stub_, a.session_token());
  auto first = stream.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->peers_size(), 1);
  std::string auth = "Authorization: Bearer " + admin_;
  auto put = HTTPDo(server_->http, true, "PUT", "/api/v1/mesh/acl?mesh=m", R"({"policy": "{}"})", {auth});
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_TRUE(stream.WaitFor([](const v1::NetmapResponse& m) { return m.policy_enforced() && m.peers_size() == 0; }))
      << "a policy change reaches the stream";
  ASSERT_EQ(HTTPDo(server_->http, true, "PUT", "/api/v1/mesh/acl?mesh=m", R"({"policy": ""})", {auth}).status, 200);
  ASSERT_TRUE(stream.WaitFor([](const v1::NetmapResponse& m) { return !m.policy_enforced() && m.peers_size() == 1; }));
  std::string bid = b.node().id();
  std::string escaped;
  // Node ids are base64 node keys. '/', '+' and '=' are percent-encoded so the id stays a single
  // path segment.
  for (char ch : bid) escaped += (ch == '/' ? "%2F" : ch == '+' ? "%2B" : ch == '=' ? "%3D" : std::string(1, ch));
  auto del = HTTPDo(server_->http, true, "DELETE", "/api/v1/nodes/" + escaped + "?mesh=m", "", {auth});
  ASSERT_EQ(del.status, 200) << del.body;
  ASSERT_TRUE(stream.WaitFor([](const v1::NetmapResponse& m) { return m.peers_size() == 0; }))
      << "a deletion reaches it";
  // With approval now required, c is pending and stays out of a's netmap until the HTTP approval.
  MeshSettingsSave("m", true);
  auto c = MustRegister(NewNodeKey(), key, "c");
  std::string cid = c.node().id(), cesc;
  for (char ch : cid) cesc += (ch == '/' ? "%2F" : ch == '+' ? "%2B" : ch == '=' ? "%3D" : std::string(1, ch));
  ASSERT_EQ(HTTPDo(server_->http, true, "POST", "/api/v1/nodes/" + cesc + "/approve?mesh=m", "", {auth}).status, 200);
  ASSERT_TRUE(stream.WaitFor([](const v1::NetmapResponse& m) { return m.peers_size() == 1; }))
      << "an approval reaches it";
  // A request without credentials gets 401 with a Bearer challenge, while /healthz answers without
  // credentials.
  auto none = HTTPDo(server_->http, true, "GET", "/api/v1/nodes");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Header("WWW-Authenticate"), "Bearer realm=\"korvel\"");
  EXPECT_EQ(HTTPDo(server_->http, true, "GET", "/healthz").body, "{\"status\":\"ok\"}\n");
  auto metrics = HTTPDo(server_->http, true, "GET", "/metrics", "", {auth});
  // Three new registrations in this test (a, b, c) and one open stream.
  EXPECT_NE(metrics.body.find("korvel_server_registrations_total{outcome=\"new\"} 3"), std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("korvel_server_netmap_streams 1"), std::string::npos);
}

// An auto tag the policy never declares is refused. A created key's id is the first 16 hex digits
// of its SHA-256, and it expires more than 89 days out. Its audit record gives the settings but
// never the key text, and it names the admin by a hash prefix.
TEST_P(Lifecycle, AdministratorMethods) {
  v1::CreatePreAuthKeyResponse k;
  grpc::ClientContext c;
  c.AddMetadata("authorization", "Bearer " + admin_);
  c.AddMetadata("mesh_id", "m");
  v1::CreatePreAuthKeyRequest req;
  req.add_auto_tags("tag:nobody");
  auto st = stub_->CreatePreAuthKey(&c, req, &k);
  EXPECT_EQ(st.error_code(), C::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(),
            "invalid pre-auth key request: unknown tag \"tag:nobody\": declare it in the policy's tagOwners first");
  ASSERT_TRUE(CreateKey("m", &k).ok());
  EXPECT_EQ(k.id(), Sha256Hex(k.key()).substr(0, 16));
  EXPECT_GT(k.expiration().seconds(), Time::Now().Unix() + 89 * 86400);
  auto detail = db_->QueryRow("SELECT detail, actor FROM audit_events WHERE action = 'preauthkey.created'");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->Text(0).rfind(
                "key=" + k.id() + " reusable=true ephemeral=false user=\"alice@example.com\" tags=\"\" expires=", 0),
            0u);
  EXPECT_EQ(detail->Text(0).find(k.key()), std::string::npos) << "never the key text";
  EXPECT_EQ(detail->Text(1), Sha256Hex(admin_).substr(0, 16));
  MeshSettingsSave("m", true);
  auto pending = MustRegister(NewNodeKey(), k.key());
  grpc::ClientContext lc;
  lc.AddMetadata("authorization", "Bearer " + admin_);
  lc.AddMetadata("mesh_id", "m");
  v1::ListNodesResponse list;
  ASSERT_TRUE(stub_->ListNodes(&lc, {}, &list).ok());
  ASSERT_EQ(list.nodes_size(), 1);
  EXPECT_FALSE(list.nodes(0).approved()) << "unapproved nodes are listed too";
}

// Runs every Lifecycle test on SQLite and on PostgreSQL. DriverName supplies the suffix that names
// each instance.
INSTANTIATE_TEST_SUITE_P(Drivers, Lifecycle, ::testing::Values(db::Driver::kSQLite, db::Driver::kPostgres),
                         db::testing::DriverName);

}  // namespace
}  // namespace korvel::e2e
