// Several korvel-server processes on one real PostgreSQL database: a change
// written through any of them reaches the netmap streams held by all of
// them, a lost listening connection leaves nothing stale, and instances
// started together on an empty database all come up with one admin key.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "control.grpc.pb.h"
#include "pkg/db/db.h"
#include "pkg/db/testing.h"
#include "pkg/server/authkeys.h"
#include "pkg/server/models.h"
#include "pkg/server/operators.h"
#include "pkg/server/totp.h"
#include "pkg/server/policy.h"
#include "tests/server/harness.h"
#include "tests/server/node_client.h"

namespace korvel::e2e {
namespace {

struct Instance {
  std::unique_ptr<Server> server;
  std::unique_ptr<v1::ControlService::Stub> stub;

  // The id the instance shares changes under, from its start-up log.
  std::string ID() const {
    std::smatch m;
    std::string log = server->proc->Stderr();
    return std::regex_search(log, m, std::regex("on this database as instance ([0-9a-f-]{36})")) ? m[1].str() : "";
  }
  std::string Metrics(const std::string& admin) const {
    return HTTPDo(server->http, true, "GET", "/metrics", "", {"Authorization: Bearer " + admin}).body;
  }
};

class MultiInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db::testing::PostgresDSN()) GTEST_SKIP() << "KORVEL_TEST_PG_DSN is not set";
    tdb_ = std::make_unique<db::testing::TestDatabase>(db::Driver::kPostgres);
    ASSERT_TRUE(tdb_->error().empty()) << tdb_->error();
  }
  // Instances started in the same folder share its control-tls.key, as
  // instances behind one load balancer must.
  std::unique_ptr<Server> Launch(const fs::path& dir, std::vector<std::string> extra = {},
                                 std::map<std::string, std::string> env = {}) {
    extra.push_back("--db=" + tdb_->dsn());
    env.emplace("KORVEL_RELAY_SECRET", "s");
    return std::make_unique<Server>(dir, extra, env);
  }
  Instance Start(const fs::path& dir, std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    extra.push_back("--admin-key=" + admin_);
    Instance i{Launch(dir, extra, env), nullptr};
    EXPECT_TRUE(i.server->Ready()) << i.server->proc->Stderr();
    i.stub = v1::ControlService::NewStub(PinnedChannel(*i.server));
    return i;
  }
  std::shared_ptr<db::Db> Db() {
    auto d = db::Db::Open(db::Driver::kPostgres, tdb_->dsn());
    EXPECT_TRUE(d) << d.error().message();
    return *d;
  }
  std::string Key(Instance& on, bool reusable = true, bool ephemeral = false) {
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + admin_);
    c.AddMetadata("mesh_id", "m");
    v1::CreatePreAuthKeyRequest req;
    req.set_reusable(reusable);
    req.set_ephemeral(ephemeral);
    req.set_user_id("alice@example.com");
    v1::CreatePreAuthKeyResponse r;
    auto st = on.stub->CreatePreAuthKey(&c, req, &r);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return r.key();
  }
  grpc::Status Register(Instance& on, const std::string& nodeKey, const std::string& authKey,
                        v1::RegisterNodeResponse* out, const std::string& hostname = "laptop",
                        const std::vector<std::string>& routes = {}) {
    grpc::ClientContext c;
    v1::RegisterNodeRequest req;
    req.set_node_key(nodeKey);
    req.set_auth_key(authKey);
    req.set_hostname(hostname);
    req.set_os("linux");
    for (const auto& r : routes) req.add_advertised_routes(r);
    return on.stub->RegisterNode(&c, req, out);
  }
  v1::RegisterNodeResponse MustRegister(Instance& on, const std::string& authKey, const std::string& hostname,
                                        const std::vector<std::string>& routes = {}) {
    v1::RegisterNodeResponse r;
    auto st = Register(on, NewNodeKey(), authKey, &r, hostname, routes);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return r;
  }
  HTTPReply Admin(Instance& on, const std::string& method, const std::string& path, const std::string& body = "") {
    return HTTPDo(on.server->http, true, method, path, body, {"Authorization: Bearer " + admin_});
  }
  static std::string Escaped(const std::string& id) {
    std::string out;
    for (char ch : id) out += (ch == '/' ? "%2F" : ch == '+' ? "%2B" : ch == '=' ? "%3D" : std::string(1, ch));
    return out;
  }

  std::string admin_ = std::string(48, 'a');
  std::unique_ptr<db::testing::TestDatabase> tdb_;
  TempDir dir_;
};

TEST_F(MultiInstance, ChangesWrittenThroughOneInstanceReachStreamsOnAnother) {
  Instance a = Start(dir_.path), b = Start(dir_.path);
  ASSERT_FALSE(a.ID().empty()) << a.server->proc->Stderr();
  ASSERT_NE(a.ID(), b.ID());
  EXPECT_EQ(a.server->PrintedPin(), b.server->PrintedPin()) << "one identity for both";
  const std::string key = Key(a);
  auto n1 = MustRegister(a, key, "one");
  MustRegister(a, key, "two");

  StreamReader stream(*b.stub, n1.session_token());
  auto first = stream.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->peers_size(), 1);

  // A registration on a.
  auto n3 = MustRegister(a, key, "three");
  ASSERT_TRUE(stream.WaitFor([](const v1::NetmapResponse& m) { return m.peers_size() == 2; }))
      << "a node registered on a reaches b's stream";
  // A policy saved on a.
  ASSERT_EQ(Admin(a, "PUT", "/api/v1/mesh/acl?mesh=m", R"({"policy": "{}"})").status, 200);
  ASSERT_TRUE(stream.WaitFor([](const v1::NetmapResponse& m) { return m.policy_enforced() && m.peers_size() == 0; }))
      << "a policy saved on a reaches b's stream";
  ASSERT_EQ(Admin(a, "PUT", "/api/v1/mesh/acl?mesh=m", R"({"policy": ""})").status, 200);
  ASSERT_TRUE(stream.WaitFor([](const v1::NetmapResponse& m) { return !m.policy_enforced() && m.peers_size() == 2; }));
  // A deletion on a.
  ASSERT_EQ(Admin(a, "DELETE", "/api/v1/nodes/" + Escaped(n3.node().id()) + "?mesh=m").status, 200);
  ASSERT_TRUE(stream.WaitFor([](const v1::NetmapResponse& m) { return m.peers_size() == 1; }))
      << "a deletion on a reaches b's stream";
  // An approval on a.
  server::MeshSettings s = server::DefaultMeshSettings("m");
  s.RequireApproval = true;
  ASSERT_TRUE(server::SaveMeshSettings(*Db(), s));
  auto pending = MustRegister(a, key, "pending");
  ASSERT_EQ(Admin(a, "POST", "/api/v1/nodes/" + Escaped(pending.node().id()) + "/approve?mesh=m").status, 200);
  ASSERT_TRUE(stream.WaitFor([](const v1::NetmapResponse& m) { return m.peers_size() == 2; }))
      << "an approval on a reaches b's stream";

  EXPECT_NE(a.Metrics(admin_).find("korvel_server_fanout_connected 1"), std::string::npos);
  EXPECT_NE(b.Metrics(admin_).find("korvel_server_fanout_events_received_total "), std::string::npos);
}

TEST_F(MultiInstance, ALostListeningConnectionLeavesNoStreamStale) {
  Instance a = Start(dir_.path), b = Start(dir_.path);
  const std::string key = Key(a);
  auto n1 = MustRegister(a, key, "one");
  MustRegister(a, key, "two");
  StreamReader stream(*b.stub, n1.session_token());
  ASSERT_TRUE(stream.Next());

  // Cut b's listening connection and change the policy on a at once: the
  // notification may be sent while b has no connection to receive it.
  auto killed = Db()->QueryInt(
      "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = ? AND datname = "
      "current_database()",
      {"korvel-fanout " + b.ID()});
  ASSERT_TRUE(killed) << killed.error().message();
  ASSERT_EQ(*killed, 1);
  ASSERT_EQ(Admin(a, "PUT", "/api/v1/mesh/acl?mesh=m", R"({"policy": "{}"})").status, 200);
  ASSERT_TRUE(stream.WaitFor([](const v1::NetmapResponse& m) { return m.policy_enforced(); }, 15s))
      << "b's stream converges to the policy saved while b was reconnecting\n"
      << b.server->proc->Stderr();
  EXPECT_TRUE(b.server->proc->WaitForLog("Change fan-out: reconnected to PostgreSQL"));
  const std::string metrics = b.Metrics(admin_);
  EXPECT_NE(metrics.find("korvel_server_fanout_reconnects_total 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("korvel_server_fanout_resyncs_total 1"), std::string::npos) << metrics;
}

TEST_F(MultiInstance, ThreeInstancesStartedTogetherOnAnEmptyDatabaseAllComeUpWithOneAdminKey) {
  std::vector<std::unique_ptr<Server>> servers;
  for (int i = 0; i < 3; ++i) servers.push_back(Launch(dir_.path, {"--print-generated-admin-key"}));
  std::set<std::string> printed;
  for (auto& s : servers) {
    ASSERT_TRUE(s->Ready()) << s->proc->Stderr();
    if (auto k = AdminKeyFromLog(s->proc->Stderr()); !k.empty()) printed.insert(k);
  }
  ASSERT_EQ(printed.size(), 1u) << "exactly one instance generates and prints the key";
  std::set<std::string> pins;
  for (auto& s : servers) {
    auto r = HTTPDo(s->http, true, "GET", "/api/v1/nodes?mesh=m", "", {"Authorization: Bearer " + *printed.begin()});
    EXPECT_EQ(r.status, 200) << "every instance accepts it: " << r.body;
    pins.insert(s->PrintedPin());
    EXPECT_EQ(s->proc->Stderr().find("WARNING: this instance's TLS key pin"), std::string::npos);
  }
  EXPECT_EQ(pins.size(), 1u) << "one identity, generated once";
}

TEST_F(MultiInstance, ConcurrentWritesThroughTwoInstancesStayConsistent) {
  // The per-address registration limiter is per instance; this test is one
  // address.
  const std::vector<std::string> unlimited = {"--register-burst=1000", "--register-rate=100000"};
  Instance a = Start(dir_.path, unlimited), b = Start(dir_.path, unlimited);
  const std::string reusable = Key(a);
  // Registrations through both at once: every address handed out once.
  std::vector<std::future<std::string>> regs;
  for (int i = 0; i < 40; ++i)
    regs.push_back(std::async(std::launch::async, [&, i] {
      v1::RegisterNodeResponse r;
      auto st = Register(i % 2 ? a : b, NewNodeKey(), reusable, &r, "n" + std::to_string(i));
      EXPECT_TRUE(st.ok()) << st.error_message();
      return r.node().ipv4_address();
    }));
  std::set<std::string> addresses;
  for (auto& f : regs) addresses.insert(f.get());
  EXPECT_EQ(addresses.size(), 40u) << "no address handed out twice";
  EXPECT_EQ(addresses.count(""), 0u);
  // A single-use key presented through both at once admits one node.
  for (int round = 0; round < 5; ++round) {
    const std::string once = Key(a, /*reusable=*/false);
    std::atomic<int> admitted{0};
    std::thread t1([&] {
      v1::RegisterNodeResponse r;
      if (Register(a, NewNodeKey(), once, &r).ok()) ++admitted;
    });
    std::thread t2([&] {
      v1::RegisterNodeResponse r;
      if (Register(b, NewNodeKey(), once, &r).ok()) ++admitted;
    });
    t1.join();
    t2.join();
    EXPECT_EQ(admitted.load(), 1) << "round " << round;
  }
}

// Operator one-time codes and sessions live in the shared database: a code
// accepted by one instance is refused by the other (the replay check is one
// conditional update), and a session opened on one is valid on the other.
TEST_F(MultiInstance, AnOperatorCodeIsAcceptedOnceAcrossInstancesAndSessionsAreShared) {
  Instance a = Start(dir_.path), b = Start(dir_.path);
  auto ops = server::NewOperatorServiceWithKey(Db(), "");
  ASSERT_TRUE(ops) << ops.error().message();
  auto alice = (*ops)->CreateOperator("alice", "owner");
  ASSERT_TRUE(alice) << alice.error().message();
  auto key = server::decodeTOTPSecret(alice->TOTPSecret);
  ASSERT_TRUE(key);
  // Away from the end of a 30-second step, so both tries use one code.
  while (Time::Now().Unix() % 30 > 25) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string code = server::totpCodeForStep(*key, Time::Now().Unix() / 30);
  const std::string body = R"({"username":"alice","password":")" + alice->Password + R"(","totp":")" + code + "\"}";
  auto first = HTTPDo(a.server->http, true, "POST", "/api/v1/operator/login", body);
  ASSERT_EQ(first.status, 200) << first.body;
  auto replay = HTTPDo(b.server->http, true, "POST", "/api/v1/operator/login", body);
  EXPECT_EQ(replay.status, 401) << "the same code on the other instance: " << replay.body;
  std::string cookie = first.Header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_EQ(cookie.rfind("korvel_operator=", 0), 0u) << cookie;
  auto me = HTTPDo(b.server->http, true, "GET", "/api/v1/operator/me", "", {"Cookie: " + cookie});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("\"username\":\"alice\""), std::string::npos) << me.body;
}

// An instance waiting for another's start-up steps can still be stopped:
// until it serves, a signal ends it as it would any program.
TEST_F(MultiInstance, AnInstanceWaitingForAnothersStartUpStopsAtASignal) {
  auto holder = Db();
  ASSERT_TRUE(holder->QueryRow("SELECT pg_advisory_lock(7741946224412720642)"));
  auto waiting = Launch(dir_.path, {"--admin-key=" + admin_});
  ASSERT_TRUE(waiting->proc->WaitForLog("Another instance is starting on this database"))
      << waiting->proc->Stderr();
  waiting->proc->Signal(SIGTERM);
  auto status = waiting->proc->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(status) << "still waiting after SIGTERM\n" << waiting->proc->Stderr();
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_EQ(waiting->proc->Stderr().find("Starting STUN server"), std::string::npos) << "it never started serving";
}

TEST_F(MultiInstance, AnInstanceServingAnotherKeyWarnsAtStart) {
  Instance a = Start(dir_.path);
  TempDir other;
  auto odd = Launch(other.path, {"--admin-key=" + admin_});
  ASSERT_TRUE(odd->Ready()) << odd->proc->Stderr();
  const std::string want = "WARNING: this instance's TLS key pin " + odd->PrintedPin() + " differs from " +
                           a.server->PrintedPin() +
                           ", the pin the other instances announce; nodes pinned to one will refuse the other";
  EXPECT_NE(odd->proc->Stderr().find(want), std::string::npos) << odd->proc->Stderr();
}

// Route approvals through either instance reach streams on the other, and
// the overlap check holds across instances: two nodes approved at the same
// moment for overlapping routes, one through each instance, are not both
// admitted.
TEST_F(MultiInstance, RouteApprovalsReachEveryStreamAndOverlapsAreRefusedAcrossInstances) {
  // The per-address registration limiter is per instance; this test is one
  // address.
  const std::vector<std::string> unlimited = {"--register-burst=1000", "--register-rate=100000"};
  Instance a = Start(dir_.path, unlimited), b = Start(dir_.path, unlimited);
  const std::string key = Key(a);
  auto viewer = MustRegister(a, key, "viewer");
  auto router = MustRegister(a, key, "router", {"10.9.0.0/24"});
  StreamReader stream(*b.stub, viewer.session_token());
  ASSERT_TRUE(stream.Next());
  const std::string id = router.node().id();
  auto approved = Admin(a, "POST", "/api/v1/nodes/" + Escaped(id) + "/routes/approve?mesh=m",
                        R"({"routes": ["10.9.0.0/24"]})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  auto routed = [&](bool want) {
    return [&, want](const v1::NetmapResponse& m) {
      for (const auto& p : m.peers())
        if (p.id() == id)
          for (const auto& r : p.approved_routes())
            if (r == "10.9.0.0/24") return want;
      return !want;
    };
  };
  ASSERT_TRUE(stream.WaitFor(routed(true))) << "an approval on a reaches b's stream";
  ASSERT_EQ(Admin(b, "POST", "/api/v1/nodes/" + Escaped(id) + "/routes/reject?mesh=m", R"({"routes": ["10.9.0.0/24"]})")
                .status,
            200);
  ASSERT_TRUE(stream.WaitFor(routed(false))) << "a rejection on b reaches b's stream";

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string net = "10.1" + std::to_string(round) + ".0.0";
    auto wide = MustRegister(a, key, "wide" + std::to_string(round), {net + "/16"});
    auto narrow = MustRegister(a, key, "narrow" + std::to_string(round), {net + "/24"});
    auto approve = [&](Instance& on, const v1::RegisterNodeResponse& n, const std::string& route) {
      return std::async(std::launch::async, [&, route] {
        return Admin(on, "POST", "/api/v1/nodes/" + Escaped(n.node().id()) + "/routes/approve?mesh=m",
                     R"({"routes": [")" + route + R"("]})");
      });
    };
    auto fa = approve(a, wide, net + "/16");
    auto fb = approve(b, narrow, net + "/24");
    HTTPReply ra = fa.get(), rb = fb.get();
    std::multiset<int> statuses = {ra.status, rb.status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << ra.body << " / " << rb.body;
  }
}

// Account sessions live in the database: a code requested through one
// instance signs in through the other, the session works on both, and
// signing out on one ends it on both.
TEST_F(MultiInstance, AccountSessionsAreSharedAcrossInstances) {
  // The review address needs no mail; a mail sender must still be set up.
  const std::map<std::string, std::string> env = {{"KORVEL_SMTP_HOST", "127.0.0.1"},
                                                  {"KORVEL_SMTP_PORT", std::to_string(FreePort())},
                                                  {"KORVEL_SMTP_USER", "korvel@example.test"},
                                                  {"KORVEL_REVIEW_EMAIL", "review@example.test"},
                                                  {"KORVEL_REVIEW_OTP", "271828"}};
  const int accountA = FreePort(), accountB = FreePort();
  Instance a = Start(dir_.path, {"--account-http-addr=127.0.0.1:" + std::to_string(accountA)}, env);
  Instance b = Start(dir_.path, {"--account-http-addr=127.0.0.1:" + std::to_string(accountB)}, env);
  ASSERT_TRUE(Server::WaitPort(accountA) && Server::WaitPort(accountB));
  auto call = [&](int port, const std::string& method, const std::string& path, const std::string& body,
                  const std::string& token = "") {
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    return HTTPDo(port, true, method, path, body, headers);
  };
  const std::string email = R"({"email": "review@example.test")";
  auto sent = call(accountA, "POST", "/api/v1/account/otp/request", email + "}");
  ASSERT_EQ(sent.status, 200) << sent.body;
  // A wrong code on b counts against the code a stored.
  auto wrong = call(accountB, "POST", "/api/v1/account/otp/verify", email + R"(, "code": "000000"})");
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  auto in = call(accountB, "POST", "/api/v1/account/otp/verify", email + R"(, "code": "271828"})");
  ASSERT_EQ(in.status, 200) << in.body;
  const auto token = nlohmann::json::parse(in.body, nullptr, false).value("token", "");
  ASSERT_EQ(token.size(), 64u) << in.body;
  for (int port : {accountA, accountB}) {
    auto me = call(port, "GET", "/api/v1/account/me", "", token);
    EXPECT_EQ(me.status, 200) << "the session opened on b is valid on " << port << ": " << me.body;
  }
  ASSERT_EQ(call(accountA, "POST", "/api/v1/account/logout", "", token).status, 200);
  for (int port : {accountA, accountB})
    EXPECT_EQ(call(port, "GET", "/api/v1/account/me", "", token).status, 401) << "signed out everywhere";
}

// Every instance runs the ephemeral-node janitor on its own timer: each idle
// ephemeral node is removed once (one audit record, one removal), the
// instances' rounds never report an error, and streams on both converge.
TEST_F(MultiInstance, TheEphemeralJanitorOnEveryInstanceRemovesEachNodeOnce) {
  Instance a = Start(dir_.path), b = Start(dir_.path);
  const std::string key = Key(a), ephemeralKey = Key(a, true, /*ephemeral=*/true);
  auto viewer = MustRegister(a, key, "viewer");
  for (int i = 0; i < 6; ++i) MustRegister(i % 2 ? a : b, ephemeralKey, "eph" + std::to_string(i));
  // Idle for an hour as far as the janitors can tell.
  ASSERT_TRUE(Db()->Exec("UPDATE node_models SET last_seen = ? WHERE ephemeral", {Time::Now().Add(-1h)}));
  StreamReader onA(*a.stub, viewer.session_token()), onB(*b.stub, viewer.session_token());
  auto first = onB.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->peers_size(), 6);
  auto alone = [](const v1::NetmapResponse& m) { return m.peers_size() == 0; };
  // The janitors' first rounds come a minute after start.
  ASSERT_TRUE(onB.WaitFor(alone, 90s)) << b.server->proc->Stderr();
  ASSERT_TRUE(onA.WaitFor(alone, 10s)) << a.server->proc->Stderr();
  auto left = Db()->QueryInt("SELECT COUNT(*) FROM node_models WHERE ephemeral");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
  auto audited = Db()->QueryInt("SELECT COUNT(*) FROM audit_events WHERE actor = 'ephemeral-janitor'");
  ASSERT_TRUE(audited);
  EXPECT_EQ(*audited, 6) << "one record per node, whichever instance removed it";
  int removed = 0;
  for (Instance* i : {&a, &b}) {
    const std::string log = i->server->proc->Stderr();
    EXPECT_EQ(log.find("Failed to sweep ephemeral nodes"), std::string::npos) << log;
    static const std::regex re("Removed ([0-9]+) idle ephemeral node\\(s\\)");
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) removed += std::stoi((*it)[1]);
  }
  EXPECT_EQ(removed, 6) << "the instances' counts add up to the nodes removed";
}

}  // namespace
}  // namespace korvel::e2e
