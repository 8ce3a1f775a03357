// Drives the real korvel-server binary over real sockets.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <condition_variable>
#include <filesystem>
#include <grpcpp/generic/generic_stub.h>
#include <mutex>
#include <regex>

#include "control.grpc.pb.h"
#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/db/db.h"
#include "pkg/db/testing.h"
#include "pkg/tlsid/tlsid.h"
#include "tests/server/harness.h"

namespace korvel::e2e {
namespace {

// Wait() returns an optional exit status, so a server that keeps running past the default 20
// seconds yields nullopt and fails this equality instead of hanging the test.
TEST(ServerStart, FirstStartNeedsAnAdminKey) {
  TempDir dir;
  Server s(dir.path, {});
  ASSERT_EQ(s.proc->Wait(), 1);
  EXPECT_NE(s.proc->Stderr().find("Admin API key required on first start. Set --admin-key or KORVEL_ADMIN_KEY; for "
                                  "local development only, add --print-generated-admin-key.\n"),
            std::string::npos);
  // Nothing may answer on the port picked for gRPC, which shows the refusal happens before any
  // listener opens.
  EXPECT_FALSE(CanConnect(s.grpc));
}

// Exit status 2 marks flag-parsing errors, 0 is --help, and 1 is a fatal setup error; each
// expected text only has to appear somewhere in standard error.
TEST(ServerStart, BadInvocationsAndFatalMessages) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string text;
  } cases[] = {
      {{"--nope"}, {}, 2, "flag provided but not defined: -nope"},
      {{"--register-burst=x"}, {}, 2, "Usage of korvel-server:"},
      {{"--help"}, {}, 0, "--grpc-reflection\n"},
      {{"--admin-key=short"},
       {},
       1,
       "Failed to set up the admin key: server: admin key is too short: got 5 characters, need at least 32"},
      {{"--print-generated-admin-key", "--tls-cert=x.pem"},
       {},
       1,
       "Failed to establish the TLS identity: --tls-cert and --tls-key must be given together"},
      {{"--db-driver=mysql"},
       {},
       1,
       "Failed to connect to database: unsupported database driver \"mysql\" (want auto, sqlite, or postgres)"},
      // Nothing listens on port 1: the database layer's own words follow.
      {{"--db=postgres://nobody@127.0.0.1:1/x", "--admin-key=" + std::string(40, 'k')},
       {},
       1,
       "Failed to connect to database: postgres: connect: "},
  };
  // All cases share one data directory and each starts its own Server, so no case leaves behind
  // anything another could depend on.
  for (auto& c : cases) {
    Server s(dir.path, c.args, c.env);
    // Streaming c.args[0] names the failing case, since every case has at least one argument.
    EXPECT_EQ(s.proc->Wait(), c.status) << c.args[0];
    EXPECT_NE(s.proc->Stderr().find(c.text), std::string::npos) << s.proc->Stderr();
  }
}

// The shell exports LISTEN_PID=$$ and then execs the binary, which keeps the shell's pid, so
// LISTEN_PID equals the server's own pid while LISTEN_FDS claims two inherited sockets.
TEST(ServerStart, SystemdPassingTwoSocketsStopsTheStart) {
  TempDir dir;
  // FreePort claims each port for this test process, so parallel tests cannot pick the same ones.
  int grpc = FreePort(), http = FreePort();
  // The STUN address needs a UDP port, hence SOCK_DGRAM for that one.
  std::string cmd = "LISTEN_PID=$$ LISTEN_FDS=2 exec " + Binary() +
                    " --print-generated-admin-key --listen=127.0.0.1:" + std::to_string(grpc) +
                    " --http-addr=127.0.0.1:" + std::to_string(http) +
                    " --stun=127.0.0.1:" + std::to_string(FreePort(SOCK_DGRAM));
  // Process sets its env map in the child after fork, where the child's pid is not yet known to
  // the caller, so the pid-dependent variable is set by the shell instead.
  Process p({"/bin/sh", "-c", cmd}, {}, dir.path.string());
  ASSERT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Stderr().find("Failed to adopt the systemd-activated socket: systemd passed 2 sockets; this server "
                            "adopts exactly one"),
            std::string::npos)
      << p.Stderr();
}

// Every test in this fixture gets a fresh data directory and a server that reached Ready; an
// ASSERT failure in SetUp skips the test body.
class Running : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(dir_.path, std::vector<std::string>{"--print-generated-admin-key"});
    ASSERT_TRUE(server_->Ready()) << server_->proc->Stderr();
  }
  // dir_ is declared before server_, so server_ is destroyed first and the server goes away before
  // its directory does.
  TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(Running, BannerKeyAndPinMatchServedCertificates) {
  std::string log = server_->proc->Stderr();
  std::smatch m;
  // Captures the 64 hex characters of the generated key from the boxed banner line.
  ASSERT_TRUE(std::regex_search(log, m, std::regex("│  ([0-9a-f]{64})\n"))) << log;
  EXPECT_NE(log.find("┌─ Development admin API key (shown once) ───────────────\n"), std::string::npos);
  EXPECT_NE(log.find("└─ Use it as: Authorization: Bearer <key>\n"), std::string::npos);
  // In std::regex's default grammar ^ matches only at the start of the input, so the timestamped
  // "Starting" line must be the very first line of standard error.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Starting korvel server on 127\.0\.0\.1:\d+\n)")));
  std::string pin = server_->PrintedPin();
  ASSERT_FALSE(pin.empty()) << log;
  EXPECT_NE(log.find("Join a node with:\n"), std::string::npos);
  // The join hint puts the <this-host> placeholder directly in front of the gRPC listen address
  // and embeds the same pin.
  EXPECT_NE(log.find("  korvel up --server=<this-host>127.0.0.1:" + std::to_string(server_->grpc) +
                     " --tls-pin=" + pin + " --authkey=<pre-auth key>\n"),
            std::string::npos);
  // The gRPC listener is probed with ALPN "h2" and the HTTP listener without; both must present a
  // certificate whose pin matches the printed one.
  EXPECT_EQ(PinOfPEM(ServedCertificate(server_->grpc, "h2")), pin);
  EXPECT_EQ(PinOfPEM(ServedCertificate(server_->http)), pin);
  // Both the TLS identity key and the SQLite database land in the data directory.
  EXPECT_TRUE(fs::exists(dir_.path / "control-tls.key"));
  EXPECT_TRUE(fs::exists(dir_.path / "korvel.db"));
}

// Stores a node with a session token straight into the server's database.
void AddNode(const fs::path& dbFile, const std::string& id, const std::string& token) {
  // Opens the same SQLite file the running server uses; an ASSERT failure here returns only from
  // this helper, not from the calling test.
  auto d = db::Db::Open(db::Driver::kSQLite, dbFile.string());
  ASSERT_TRUE(d);
  // Only the SHA-256 hex of the token is stored, so the server must hash the presented bearer
  // token to find the node.
  ASSERT_TRUE(
      (*d)->Exec("INSERT INTO node_models (id, pub_key, mesh_id, session_token_hash, approved) VALUES (?, ?, ?, ?, ?)",
                 {id, id, std::string("m"), Sha256Hex(token), true}));
}

struct Call {
  grpc::StatusCode code;
  std::string msg;
};

// Calls one method with the given metadata.
Call Invoke(v1::ControlService::Stub& stub, const std::string& method,
            std::vector<std::pair<std::string, std::string>> md) {
  // Every call sends an empty request; the branches differ only in the response type, and any
  // unlisted method name falls through to SetACLPolicy.
  grpc::ClientContext c;
  // A repeated key is sent as several values in the given order, which the ApproveNode case with
  // two authorization entries relies on.
  for (auto& [k, v] : md) c.AddMetadata(k, v);
  grpc::Status st;
  if (method == "RegisterNode") {
    v1::RegisterNodeResponse r;
    st = stub.RegisterNode(&c, {}, &r);
  } else if (method == "GetNetmap") {
    v1::NetmapResponse r;
    st = stub.GetNetmap(&c, {}, &r);
  } else if (method == "StreamNetmap") {
    // A rejected stream delivers no messages, so the read loop ends at once and Finish carries the
    // error status.
    auto reader = stub.StreamNetmap(&c, {});
    v1::NetmapResponse r;
    while (reader->Read(&r)) {
    }
    st = reader->Finish();
  } else if (method == "UpdateEndpoints") {
    v1::UpdateEndpointsResponse r;
    st = stub.UpdateEndpoints(&c, {}, &r);
  } else if (method == "Heartbeat") {
    v1::HeartbeatResponse r;
    st = stub.Heartbeat(&c, {}, &r);
  } else if (method == "CreatePreAuthKey") {
    v1::CreatePreAuthKeyResponse r;
    st = stub.CreatePreAuthKey(&c, {}, &r);
  } else if (method == "ListNodes") {
    v1::ListNodesResponse r;
    st = stub.ListNodes(&c, {}, &r);
  } else if (method == "ApproveNode") {
    v1::ApproveNodeResponse r;
    st = stub.ApproveNode(&c, {}, &r);
  } else {
    v1::SetACLPolicyResponse r;
    st = stub.SetACLPolicy(&c, {}, &r);
  }
  return {st.error_code(), st.error_message()};
}

// The cases run in order over one channel against one server, and successful calls only read
// state, so later cases do not depend on earlier ones.
TEST_F(Running, AuthorizationOfEveryMethodOverPinnedTLS) {
  std::string admin = AdminKeyFromLog(server_->proc->Stderr());
  ASSERT_FALSE(admin.empty());
  AddNode(dir_.path / "korvel.db", "node-1", "session-1");
  auto stub = v1::ControlService::NewStub(PinnedChannel(*server_));
  using C = grpc::StatusCode;
  // Worked points: lowercase "bearer", an empty token and a wrong key ahead of the right one are
  // all refused; a valid admin key without mesh_id gets "mesh_id missing"; a missing session token
  // gives "session token required", while an unknown one (session-2) gives "invalid session
  // token".
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> md;
    C code;
    std::string msg;
  } cases[] = {
      {"RegisterNode", {}, C::INVALID_ARGUMENT, "node_key required"},
      {"ListNodes", {}, C::UNAUTHENTICATED, "admin key required"},
      {"ListNodes", {{"authorization", "bearer " + admin}}, C::UNAUTHENTICATED, "admin key required"},
      {"CreatePreAuthKey", {{"authorization", "Bearer "}}, C::UNAUTHENTICATED, "admin key required"},
      {"ApproveNode",
       {{"authorization", "Bearer wrong"}, {"authorization", "Bearer " + admin}},
       C::UNAUTHENTICATED,
       "admin key required"},
      {"SetACLPolicy",
       {{"authorization", "Bearer " + admin}},
       C::UNIMPLEMENTED,
       "set the policy document via PUT /api/v1/mesh/acl"},
      {"ListNodes", {{"authorization", "Bearer " + admin}}, C::UNAUTHENTICATED, "mesh_id missing"},
      {"ListNodes", {{"authorization", "Bearer " + admin}, {"mesh_id", "m"}}, C::OK, ""},
      {"GetNetmap", {}, C::UNAUTHENTICATED, "session token required"},
      {"Heartbeat", {{"authorization", "bearer session-1"}}, C::UNAUTHENTICATED, "session token required"},
      {"UpdateEndpoints", {{"authorization", "Bearer session-2"}}, C::UNAUTHENTICATED, "invalid session token"},
      {"GetNetmap", {{"authorization", "Bearer session-1"}}, C::OK, ""},
      {"StreamNetmap", {}, C::UNAUTHENTICATED, "session token required"},
      {"Heartbeat", {{"authorization", "Bearer session-1"}}, C::OK, ""},
      {"UpdateEndpoints", {{"authorization", "Bearer session-1"}}, C::OK, ""},
      {"ApproveNode", {{"authorization", "Bearer " + admin}, {"mesh_id", "m"}}, C::NOT_FOUND, "node not found"},
      {"CreatePreAuthKey", {{"authorization", "Bearer " + admin}}, C::UNAUTHENTICATED, "mesh_id missing"},
  };
  for (auto& c : cases) {
    Call got = Invoke(*stub, c.method, c.md);
    EXPECT_EQ(got.code, c.code) << c.method << " " << got.msg;
    // Messages are compared exactly, so OK cases must carry an empty message.
    EXPECT_EQ(got.msg, c.msg) << c.method;
  }
}

// The paths cover an undefined method of the control service, the reflection service (not enabled
// on this server) and a foreign service; each must be refused as UNAUTHENTICATED "unknown method".
TEST_F(Running, UnknownMethodsAreRefused) {
  auto channel = PinnedChannel(*server_);
  grpc::GenericStub generic(channel);
  for (std::string path : {"/korvel.v1.ControlService/Nope",
                           "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", "/other.Service/Call"}) {
    grpc::ClientContext c;
    grpc::Slice empty("");
    grpc::ByteBuffer req(&empty, 1), resp;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    grpc::Status st;
    // UnaryCall on the generic stub is asynchronous: the callback records the status and wakes the
    // waiter.
    generic.UnaryCall(&c, path, grpc::StubOptions(), &req, &resp, [&](grpc::Status s) {
      std::lock_guard<std::mutex> l(mu);
      st = s;
      done = true;
      cv.notify_one();
    });
    std::unique_lock<std::mutex> l(mu);
    // The callback captures this iteration's locals by reference, so the wait has to finish before
    // they go out of scope.
    cv.wait(l, [&] { return done; });
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << path;
    EXPECT_EQ(st.error_message(), "unknown method") << path;
  }
}

TEST(ServerStart, RegistrationRateLimitComesFirst) {
  TempDir dir;
  // Reflection is switched on here, and its log line is checked alongside the rate limit.
  Server s(dir.path, {"--print-generated-admin-key", "--grpc-reflection"});
  ASSERT_TRUE(s.Ready()) << s.proc->Stderr();
  EXPECT_NE(s.proc->Stderr().find("gRPC reflection enabled\n"), std::string::npos);
  auto stub = v1::ControlService::NewStub(PinnedChannel(s));
  // The first 10 RegisterNode calls reach request validation; the eleventh is rejected before
  // validation is looked at.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Invoke(*stub, "RegisterNode", {}).msg, "node_key required") << i;
  Call eleventh = Invoke(*stub, "RegisterNode", {});
  EXPECT_EQ(eleventh.code, grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(eleventh.msg, "too many registration attempts; slow down");
  // Fifteen calls to another method, more than the registration limit allows, must all still reach
  // authentication.
  for (int i = 0; i < 15; ++i)
    EXPECT_EQ(Invoke(*stub, "GetNetmap", {}).msg, "session token required") << "other methods are not limited";
}

TEST_F(Running, StunAnswersAndSigtermStopsCleanly) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server_->stun));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A 20-byte STUN Binding request with a fixed 12-byte transaction id in bytes 8 to 19.
  unsigned char req[20] = {0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  // Waits at most 2000 ms so that a silent server fails the test instead of blocking recv.
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  unsigned char resp[64];
  // 32 bytes are the 20-byte header plus one 12-byte address attribute whose value starts at byte
  // 24.
  ASSERT_EQ(recv(fd, resp, sizeof resp, 0), 32);
  // 0x0101 is a Binding success response.
  EXPECT_EQ(resp[0], 0x01);
  EXPECT_EQ(resp[1], 0x01);
  // The transaction id must be echoed unchanged.
  EXPECT_EQ(std::memcmp(resp + 8, req + 8, 12), 0);
  // Byte 28 is the first octet of the XOR-encoded address the server saw, which is 127 for a
  // loopback sender.
  EXPECT_EQ(resp[28] ^ 0x21, 127);
  close(fd);

  server_->proc->Signal(SIGTERM);
  server_->proc->Signal(SIGTERM);  // a second signal does not cut the shutdown short
  // Wait maps a death by signal to 128 plus its number, so being killed by SIGTERM would read as
  // 143 rather than 0.
  ASSERT_EQ(server_->proc->Wait(15s), 0);
  EXPECT_NE(server_->proc->Stderr().find("Shutting down gracefully...\n"), std::string::npos);
}

// The restart reuses the same directory with no admin-key flag, so the key stored on first start
// must be enough.
TEST_F(Running, RestartNeedsNoKeyAndKeepsThePin) {
  std::string pin = server_->PrintedPin();
  server_->proc->Signal(SIGINT);
  // SIGINT must also end in a clean exit with status 0.
  ASSERT_EQ(server_->proc->Wait(15s), 0);
  Server again(dir_.path, {"--http-plain"});
  ASSERT_TRUE(again.Ready()) << again.proc->Stderr();
  // The same pin shows that the stored identity key is reused rather than regenerated.
  EXPECT_EQ(again.PrintedPin(), pin);
  EXPECT_EQ(again.proc->Stderr().find("Development admin API key"), std::string::npos);
  EXPECT_NE(again.proc->Stderr().find("Starting HTTP server (Dashboard/API) on 127.0.0.1:"), std::string::npos);
  // Plain HTTP on the main listener.
  ASSERT_TRUE(Server::WaitPort(again.http));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(again.http));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Connection: close makes the server close after replying, so the recv loop below ends at 0.
  std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  // rfind with position 0 only matches at the start, so the response must begin with the status
  // line.
  EXPECT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp;
  EXPECT_NE(resp.find("{\"status\":\"ok\"}"), std::string::npos);
  // The gRPC listener still speaks TLS.
  EXPECT_EQ(PinOfPEM(ServedCertificate(again.grpc, "h2")), pin);
}

TEST(ServerStart, PostgresDatabase) {
  // Skipped unless a PostgreSQL DSN is configured for tests.
  if (!db::testing::PostgresDSN()) GTEST_SKIP() << "KORVEL_TEST_PG_DSN is not set";
  db::testing::TestDatabase tdb(db::Driver::kPostgres);
  ASSERT_TRUE(tdb.error().empty()) << tdb.error();
  TempDir dir;
  // A fixed 40-character admin key clears the 32-character minimum shown in the bad-invocation
  // cases.
  Server s(dir.path, {"--db=" + tdb.dsn(), "--admin-key=" + std::string(40, 'k'), "--bootstrap-key=join-me"});
  ASSERT_TRUE(s.Ready()) << s.proc->Stderr();
  EXPECT_NE(s.proc->Stderr().find("Bootstrap pre-auth key ready for mesh \"default\"\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.path / "control-tls.key")) << "network DSNs keep the identity in the current directory";
  auto conn = db::Db::Open(db::Driver::kPostgres, tdb.dsn());
  ASSERT_TRUE(conn);
  // The bootstrap flag must leave exactly one admin key labelled bootstrap and one reusable
  // pre-auth key.
  EXPECT_EQ(*(*conn)->QueryInt("SELECT COUNT(*) FROM admin_key_models WHERE label = 'bootstrap'"), 1);
  EXPECT_EQ(*(*conn)->QueryInt("SELECT COUNT(*) FROM pre_auth_keys WHERE reusable"), 1);
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(15s), 0);
}

// ---------------------------------------------------------------------------
// identity command

struct Run {
  int status;
  std::string out, err;
};

// Runs "korvel-server identity ..." with an empty directory string, so Process does not chdir.
Run Identity(std::vector<std::string> args) {
  std::vector<std::string> argv = {Binary(), "identity"};
  for (auto& a : args) argv.push_back(a);
  Process p(argv, {}, "");
  auto st = p.Wait();
  // An identity command still running after Wait's 20 seconds is reported as status -1.
  return {st.value_or(-1), p.Stdout(), p.Stderr()};
}

TEST(IdentityCommand, UsageErrors) {
  auto none = Identity({});
  EXPECT_EQ(none.status, 2);
  // rfind at position 0 requires the usage text to open standard error.
  EXPECT_EQ(none.err.rfind("Usage: korvel-server identity <show|prepare-next|promote> --tls-identity-dir=DIR\n\n", 0),
            0u);
  EXPECT_NE(none.err.find("The full procedure is docs/runbooks/tls-identity-rotation.md.\n"), std::string::npos);
  auto nodir = Identity({"show"});
  EXPECT_EQ(nodir.status, 2);
  EXPECT_EQ(nodir.err, "Error: --tls-identity-dir is required (the server's is usually /var/lib/korvel)\n");
  auto extra = Identity({"show", "--tls-identity-dir=/tmp", "extra"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.err, "identity show takes no positional arguments\n");
  // With the directory flag given, an unknown subcommand is reported as unknown; in the next case,
  // without it, the missing-directory error wins, so the directory check runs first.
  auto unknown = Identity({"rotate", "-tls-identity-dir", "/tmp"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err.rfind("Unknown identity subcommand \"rotate\"\n\nUsage:", 0), 0u);
  auto unknownNoDir = Identity({"rotate"});
  EXPECT_EQ(unknownNoDir.status, 2);
  EXPECT_NE(unknownNoDir.err.find("--tls-identity-dir is required"), std::string::npos);
  auto badFlag = Identity({"show", "--verbose"});
  EXPECT_EQ(badFlag.status, 2);
  EXPECT_NE(badFlag.err.find("Usage of identity show:"), std::string::npos);
}

TEST(IdentityCommand, ShowPrepareAndPromote) {
  TempDir dir;
  std::string flag = "--tls-identity-dir=" + dir.path.string();
  auto empty = Identity({"show", flag});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: tlsid: no control-tls.key in the identity directory (" + dir.path.string() + ")\n");
  // Creates the current identity through the library so that show, prepare-next and promote have a
  // key to work on.
  ASSERT_TRUE(tlsid::LoadOrCreateIdentity(dir.path.string(), {}));

  // The flag's value is passed as a separate argument here, the other accepted form.
  auto prep = Identity({"prepare-next", "--tls-identity-dir", dir.path.string()});
  ASSERT_EQ(prep.status, 0) << prep.err;
  EXPECT_TRUE(std::regex_match(prep.out, std::regex("next sha256:[0-9a-f]{64}\n")));
  EXPECT_EQ(prep.err, "Prepared next-control-tls.key in " + dir.path.string() +
                          ". The server keeps serving the current key.\nCopy this file to every other control-plane "
                          "host, add the pin above to every client, then promote.\n");
  // A second prepare-next fails while next-control-tls.key exists.
  auto twice = Identity({"prepare-next", flag});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err,
            "Error: tlsid: a next key is already prepared: " + (dir.path / "next-control-tls.key").string() + "\n");

  auto show = Identity({"show", flag});
  ASSERT_EQ(show.status, 0);
  // Keeps only the first line, "current sha256:...", of the output from before promotion.
  std::string current = show.out.substr(0, show.out.find('\n'));
  auto promote = Identity({"promote", flag});
  ASSERT_EQ(promote.status, 0) << promote.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(promote.out, m, std::regex("current (sha256:[0-9a-f]{64})\nprevious (sha256:[0-9a-f]{64})\n")));
  // After promotion the prepared next pin becomes current and the old current becomes previous,
  // which the three checks below tie together.
  EXPECT_NE(m[1].str(), m[2].str());
  EXPECT_EQ("current " + m[2].str(), current);
  EXPECT_EQ(prep.out, "next " + m[1].str() + "\n");
  EXPECT_EQ(
      promote.err,
      "Promoted. Restart korvel-server to serve the new key; the retired key is kept as previous-control-tls.key.\n");
  auto after = Identity({"show", flag});
  EXPECT_EQ(after.out, "current " + m[1].str() + "\nprevious " + m[2].str() + "\n");

  // A second cycle prepares again, but promote then refuses because previous-control-tls.key from
  // the first rotation still exists.
  ASSERT_EQ(Identity({"prepare-next", flag}).status, 0);
  auto foreign = Identity({"promote", flag});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_NE(foreign.err.find("Move previous-control-tls.key off-host (it is a key some client may still pin), then run "
                             "promote again.\n"),
            std::string::npos);
}

}  // namespace
}  // namespace korvel::e2e
