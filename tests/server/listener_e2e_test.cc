// The listeners against anonymous clients and a failing database: nothing a
// client sends may fill the log, the audit table or memory, stall other
// requests, or turn a server fault into "wrong credentials".
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <future>
#include <thread>

#include "control.grpc.pb.h"
#include "pkg/db/db.h"
#include "pkg/db/testing.h"
#include "tests/server/harness.h"

namespace korvel::e2e {
namespace {

// Sends raw bytes over TLS and returns everything read until the server
// closes.
std::string RawTLS(int port, const std::string& bytes) {
  int fd = LoopbackConnect(port);
  std::string raw;
  if (fd >= 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) raw.append(buf, static_cast<size_t>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
  }
  return raw;
}

class Listeners : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(dir_.path, std::vector<std::string>{"--print-generated-admin-key"});
    ASSERT_TRUE(server_->Ready()) << server_->proc->Stderr();
    key_ = AdminKeyFromLog(server_->proc->Stderr());
    ASSERT_FALSE(key_.empty());
  }
  HTTPReply Do(const std::string& method, const std::string& target, const std::string& body = "",
               std::vector<std::string> headers = {}) {
    return HTTPDo(server_->http, true, method, target, body, headers);
  }
  std::vector<std::string> Admin() { return {"Authorization: Bearer " + key_}; }
  TempDir dir_;
  std::unique_ptr<Server> server_;
  std::string key_;
};

TEST_F(Listeners, LongPathsAreCutInAuditRecordsAndLogLines) {
  std::string path = "/api/v1/" + std::string(60000, 'p');
  HTTPReply r = Do("GET", path);
  ASSERT_EQ(r.status, 401) << r.head;
  auto audit = Do("GET", "/api/v1/audit?limit=5", "", Admin());
  ASSERT_EQ(audit.status, 200);
  // The stored detail holds the start of the path and says it was cut.
  auto pos = audit.body.find("no admin credential presented for GET /" + std::string(200, 'p'));
  ASSERT_NE(pos, std::string::npos) << audit.body.substr(0, 400);
  EXPECT_NE(audit.body.find("...(cut from 60001 bytes)"), std::string::npos);
  EXPECT_LT(audit.body.size(), 4000u);
  std::string log = server_->proc->Stderr();
  EXPECT_EQ(log.find(std::string(1000, 'p')), std::string::npos) << "the log holds the whole path";
  EXPECT_NE(log.find("GET /api/v1/" + std::string(248, 'p') + " ...(cut from 60008 bytes)"), std::string::npos);
}

TEST_F(Listeners, HugeSignInUsernamesAreRefusedWithoutBeingKept) {
  std::string name(1000000, 'a');  // the body stays within the 1 MiB a handler reads
  HTTPReply r =
      Do("POST", "/api/v1/operator/login", R"({"username":")" + name + R"(","password":"pw","totp":"123456"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"Invalid credentials\"}\n");
  auto audit = Do("GET", "/api/v1/audit?limit=5", "", Admin());
  ASSERT_EQ(audit.status, 200);
  EXPECT_NE(audit.body.find("operator.login_failed"), std::string::npos);
  EXPECT_NE(audit.body.find("operator:" + std::string(64, 'a') + " ...(cut from 1000000 bytes)"), std::string::npos);
  EXPECT_LT(audit.body.size(), 4000u);
}

TEST_F(Listeners, BodiesOverTheHandlersLimitAreRefusedBeforeReading) {
  // One byte over what handlers read: the handler's own refusal.
  HTTPReply justOver = Do("PUT", "/api/v1/mesh/acl", std::string((1 << 20) + 1, ' '), Admin());
  EXPECT_EQ(justOver.status, 400);
  EXPECT_EQ(justOver.body, "{\"error\":\"Invalid request body\"}\n");
  // Far over: refused from the header alone, before any of it is read.
  std::string head = RawTLS(server_->http, "PUT /api/v1/mesh/acl HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key_ +
                                               "\r\nContent-Length: 4194304\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 413 ", 0), 0u) << head;
}

TEST_F(Listeners, SlashRedirectEscapesTheQueryInItsBody) {
  HTTPReply r = Do("GET", "/dashboard?x=%22%3E<script>alert(1)</script>");
  ASSERT_EQ(r.status, 301);
  EXPECT_EQ(r.body.find("<script>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("&lt;script&gt;"), std::string::npos) << r.body;
}

TEST_F(Listeners, SignInsDoNotStallHealthChecks) {
  // Twelve sign-ins (the per-address burst) each cost a 64 MiB Argon2id
  // hash; they run off the I/O threads, so health checks answer while the
  // hashes are still being worked through.
  std::atomic<int> signInsDone{0};
  std::vector<std::future<int>> signIns;
  for (int i = 0; i < 12; ++i)
    signIns.push_back(std::async(std::launch::async, [&, i] {
      auto r = Do("POST", "/api/v1/operator/login",
                  R"({"username":"nobody)" + std::to_string(i) + R"(","password":"pw","totp":"123456"})");
      signInsDone.fetch_add(1);
      return r.status;
    }));
  int healthyWhileBusy = 0;
  while (signInsDone.load() < 12) {
    HTTPReply h = Do("GET", "/healthz");
    ASSERT_EQ(h.status, 200);
    if (signInsDone.load() < 12) ++healthyWhileBusy;
  }
  EXPECT_GT(healthyWhileBusy, 0);
  for (auto& f : signIns) {
    int st = f.get();
    EXPECT_TRUE(st == 401 || st == 503) << st;
  }
}

TEST(ListenerStart, DatabasePasswordNeverInUsageText) {
  TempDir dir;
  const std::string secretDSN = "host=/nonexistent user=korvel password=hunter2-secret dbname=x";
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"--help"}},
               {{"--nope"}},
               {{"--register-burst=x"}},
               {{"operator", "create", "--nope"}},
               {{"operator", "list", "--help"}}};
  for (auto& c : cases) {
    std::vector<std::string> argv = {Binary()};
    for (auto& a : c.args) argv.push_back(a);
    Process p(argv, {{"KORVEL_DB_DSN", secretDSN}, {"KORVEL_ADMIN_KEY", "\x01unset"}}, dir.path.string());
    p.Wait();
    EXPECT_EQ((p.Stdout() + p.Stderr()).find("hunter2"), std::string::npos) << c.args[0] << ": " << p.Stderr();
  }
  // The variable still supplies the default when no --db is given.
  Process p({Binary(), "--print-generated-admin-key", "--listen=127.0.0.1:0", "--http-addr=127.0.0.1:0",
             "--stun=127.0.0.1:0"},
            {{"KORVEL_DB_DSN", (dir.path / "from-env.db").string()}, {"KORVEL_ADMIN_KEY", "\x01unset"}},
            dir.path.string());
  ASSERT_TRUE(p.WaitForLog("Starting STUN server")) << p.Stderr();
  EXPECT_TRUE(fs::exists(dir.path / "from-env.db"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(15s), 0) << p.Stderr();
}

TEST(ListenerStart, VersionPrintsTheReleaseWithoutStarting) {
  TempDir dir;
  Process p({Binary(), "--version"}, {}, dir.path.string());
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_TRUE(p.Stdout().starts_with("korvel-server ")) << p.Stdout();
  EXPECT_NE(p.Stdout().find_first_of("0123456789"), std::string::npos) << p.Stdout();
  // Nothing is opened or created: asking the version must not need a database.
  EXPECT_TRUE(fs::is_empty(dir.path));
}

// gRPC names an IPv6 peer in URI form ("ipv6:%5B::1%5D:port"). The
// registration limiter keys on the host alone, so a client must not get a
// fresh bucket with every new connection, and audit records name the host.
TEST(ListenerIPv6, RegistrationsFromOneAddressShareABucketOverNewConnections) {
  TempDir dir;
  const int port = FreePort();
  Server server(dir.path, {"--listen=[::]:" + std::to_string(port), "--register-burst=2", "--register-rate=1",
                           "--admin-key=" + std::string(64, 'a')});
  server.grpc = port;
  ASSERT_TRUE(server.Ready()) << server.proc->Stderr();
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = ServedCertificate(port, "h2");
  std::vector<grpc::StatusCode> codes;
  for (int i = 0; i < 3; ++i) {
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a new connection each time
    auto stub = v1::ControlService::NewStub(
        grpc::CreateCustomChannel("[::1]:" + std::to_string(port), grpc::SslCredentials(o), args));
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 10s);
    v1::RegisterNodeRequest req;
    req.set_node_key(Base64Encode(std::string(32, 'k')));
    req.set_auth_key("not-a-key");
    v1::RegisterNodeResponse r;
    codes.push_back(stub->RegisterNode(&c, req, &r).error_code());
  }
  EXPECT_EQ(codes, (std::vector<grpc::StatusCode>{grpc::StatusCode::UNAUTHENTICATED, grpc::StatusCode::UNAUTHENTICATED,
                                                  grpc::StatusCode::RESOURCE_EXHAUSTED}));
  auto d = db::Db::Open(db::Driver::kSQLite, (dir.path / "korvel.db").string());
  ASSERT_TRUE(d) << d.error().message();
  auto rows = (*d)->Query("SELECT DISTINCT client_ip FROM audit_events WHERE action = 'node.rejected'");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text(0), "::1");
}

// A database that refuses the server's connections: every credential check
// must report a server fault, never a wrong credential, and the server
// serves again once the database is back.
TEST(ListenerDatabaseOutage, CredentialChecksReportTheFaultNotBadCredentials) {
  if (!db::testing::PostgresDSN()) GTEST_SKIP() << "KORVEL_TEST_PG_DSN is not set";
  auto admin = db::Db::Open(db::Driver::kPostgres, db::testing::PostgresDSN());
  ASSERT_TRUE(admin) << admin.error().message();
  std::string tag = HexEncode(*RandomBytes(5));
  std::string role = "outage_" + tag, schema = "outage_" + tag;
  ASSERT_TRUE((*admin)->Exec("CREATE ROLE " + role + " LOGIN"));
  ASSERT_TRUE((*admin)->Exec("CREATE SCHEMA " + schema + " AUTHORIZATION " + role));
  std::string dsn =
      std::string(db::testing::PostgresDSN()) + " user=" + role + " options='-csearch_path=" + schema + "'";
  std::string key(40, 'k');
  TempDir dir;
  Server s(dir.path, {"--db=" + dsn, "--admin-key=" + key});
  ASSERT_TRUE(s.Ready()) << s.proc->Stderr();
  auto stub = v1::ControlService::NewStub(PinnedChannel(s));
  auto listNodes = [&] {
    grpc::ClientContext c;
    c.AddMetadata("authorization", "Bearer " + key);
    c.AddMetadata("mesh_id", "default");
    c.set_deadline(std::chrono::system_clock::now() + 30s);
    v1::ListNodesResponse r;
    return stub->ListNodes(&c, {}, &r);
  };
  auto get = [&] { return HTTPDo(s.http, true, "GET", "/api/v1/nodes", "", {"Authorization: Bearer " + key}); };
  ASSERT_EQ(get().status, 200);
  {
    auto st = listNodes();
    ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message() << s.proc->Stderr();
  }

  ASSERT_TRUE((*admin)->Exec("ALTER ROLE " + role + " NOLOGIN"));
  ASSERT_TRUE((*admin)->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + role + "'"));
  HTTPReply during = get();
  EXPECT_EQ(during.status, 500) << during.head << during.body;
  EXPECT_EQ(during.body.find("Valid admin key required"), std::string::npos);
  auto st = listNodes();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << st.error_message();
  EXPECT_EQ(st.error_message(), "database error");
  EXPECT_NE(s.proc->Stderr().find("admin key lookup failed: "), std::string::npos);

  ASSERT_TRUE((*admin)->Exec("ALTER ROLE " + role + " LOGIN"));
  int status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    status = get().status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200) << "serves again without a restart";
  EXPECT_TRUE(listNodes().ok());
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(15s), 0);
  (void)(*admin)->Exec("DROP SCHEMA " + schema + " CASCADE");
  (void)(*admin)->Exec("DROP ROLE " + role);
}

}  // namespace
}  // namespace korvel::e2e
