// The relay server in-process with short timeouts and small limits, over
// real loopback TCP.
#include "pkg/relay/server.h"

#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/relay/client.h"

namespace korvel::relay {
namespace {

using namespace std::chrono_literals;

const char kSecret[] = "server test secret";

struct Running {
  std::unique_ptr<RelayServer> server;
  std::thread serving;
  ~Running() {
    server->Shutdown();
    if (serving.joinable()) serving.join();
  }
};

std::unique_ptr<Running> Start(ServerOptions opts) {
  auto s = NewRelayServer("127.0.0.1:0", kSecret, std::move(opts));
  EXPECT_TRUE(s) << s.error().message();
  auto r = std::make_unique<Running>();
  r->server = std::move(*s);
  r->serving = std::thread([srv = r->server.get()] { (void)srv->Serve(); });
  return r;
}

Result<std::unique_ptr<NodeClient>> Join(RelayServer& s, const NodeIdentity& id, const std::string& mesh,
                                         Time now = Time::Now()) {
  auto c = NodeClient::Dial("127.0.0.1", s.Port(), id, *MintMembershipToken(kSecret, id.keyText, mesh, now));
  if (!c) return c;
  (void)(*c)->SendPing();
  (*c)->SetReadTimeout(3s);
  if (auto f = (*c)->ReadFrame(); !f) return Fail(f.error());
  return c;
}

template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(RelayServer, NeedsSecretAndFreeAddress) {
  auto none = NewRelayServer("127.0.0.1:0", "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoSecret));
  auto first = NewRelayServer("127.0.0.1:0", "s");
  ASSERT_TRUE(first);
  auto busy = NewRelayServer("127.0.0.1:" + std::to_string((*first)->Port()), "s");
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message().find("listen tcp 127.0.0.1:"), std::string::npos);
  EXPECT_FALSE(NewRelayServer("no-port", "s"));
}

TEST(RelayServer, AdmissionLimits) {
  ServerOptions o;
  o.maxConns = 3;
  o.maxPending = 2;
  auto r = Start(o);
  auto& s = *r->server;
  // Two connections idle in their handshake hold both pending slots.
  auto p1 = NodeClient::Connect("127.0.0.1", s.Port());
  auto p2 = NodeClient::Connect("127.0.0.1", s.Port());
  ASSERT_TRUE(p1 && p2);
  ASSERT_TRUE(Eventually([&] { return s.OpenConnections() == 2; }));
  auto p3 = NodeClient::Connect("127.0.0.1", s.Port());
  ASSERT_TRUE(p3);
  EXPECT_TRUE((*p3)->WaitClosed(2s));
  EXPECT_EQ(s.metrics().handshakeFailures.load(), 1u);
  // A finished handshake frees its slot; then the connection cap applies.
  (*p1)->Close();
  ASSERT_TRUE(Eventually([&] { return s.OpenConnections() == 1; }));
  auto id = *NewNodeIdentity();
  auto member = Join(s, id, "m");
  ASSERT_TRUE(member) << member.error().message();
  auto p4 = NodeClient::Connect("127.0.0.1", s.Port());
  ASSERT_TRUE(p4);
  ASSERT_TRUE(Eventually([&] { return s.OpenConnections() == 3; }));
  auto p5 = NodeClient::Connect("127.0.0.1", s.Port());
  ASSERT_TRUE(p5);
  EXPECT_TRUE((*p5)->WaitClosed(2s));
  EXPECT_GE(s.metrics().handshakeFailures.load(), 3u);  // p3, p1 (closed mid-handshake), p5
}

TEST(RelayServer, HandshakeDeadline) {
  ServerOptions o;
  o.handshakeTimeout = 200ms;
  auto r = Start(o);
  // Measured from before the connection exists, so a slow machine can only
  // make the interval longer, never shorter.
  auto t0 = std::chrono::steady_clock::now();
  auto c = NodeClient::Connect("127.0.0.1", r->server->Port());
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->WaitClosed(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  // The deadline closes the socket first; the failure is counted when the
  // handshake task notices, a moment later.
  EXPECT_TRUE(Eventually([&] { return r->server->metrics().handshakeFailures.load() == 1u; }));
  EXPECT_EQ(r->server->metrics().handshakeFailures.load(), 1u);
}

TEST(RelayServer, IdleClientsAreDroppedActiveOnesStay) {
  ServerOptions o;
  o.idleTimeout = 1500ms;
  o.keepaliveInterval = 200ms;
  auto r = Start(o);
  auto& s = *r->server;
  auto quiet = *NewNodeIdentity(), chatty = *NewNodeIdentity();
  auto cq = Join(s, quiet, "m");
  auto cc = Join(s, chatty, "m");
  ASSERT_TRUE(cq && cc);
  auto end = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE((*cc)->SendPing());
    ASSERT_TRUE((*cc)->ReadFrame());
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE((*cq)->WaitClosed(1s));
  EXPECT_EQ(s.ClientCount(), 1u);
  auto snap = s.Snapshot();
  EXPECT_EQ(snap.ClientsConnected, 1);
}

TEST(RelayServer, ReadDeadlineEndsSilentConnections) {
  ServerOptions o;
  o.readTimeout = 1200ms;
  auto r = Start(o);
  auto id = *NewNodeIdentity();
  auto c = Join(*r->server, id, "m");
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->WaitClosed(4s));
  EXPECT_TRUE(Eventually([&] { return r->server->ClientCount() == 0; }));
}

// A frame that never finishes does not keep its connection: bytes that
// trickle into it do not move the read deadline.
TEST(RelayServer, ReadDeadlineEndsAFrameThatNeverFinishes) {
  ServerOptions o;
  o.readTimeout = 2500ms;  // well over the one-second refresh step
  auto r = Start(o);
  auto id = *NewNodeIdentity();
  auto c = Join(*r->server, id, "m");
  ASSERT_TRUE(c);
  uint8_t header[kFrameHeaderLen] = {FrameData};
  header[9] = 0x04;  // 1,024 bytes announced
  ASSERT_TRUE((*c)->WriteRaw(header, sizeof header));
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 7s) {
    std::this_thread::sleep_for(300ms);
    closed = !(*c)->WriteRaw("x", 1) || (*c)->WaitClosed(1ms);
  }
  EXPECT_TRUE(closed) << "still open 7 s into a frame that gains a byte every 300 ms";
  EXPECT_TRUE(Eventually([&] { return r->server->ClientCount() == 0; }));
}

// Two clients of mesh "m" that exchanged one frame, on a relay whose clock
// the test moves.
class MonthRoll : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ServerOptions o;
    o.clock = [this] { return Time::FromUnix(now.load()); };
    r = Start(o);
    a = *NewNodeIdentity();
    b = *NewNodeIdentity();
    ca = Join(*r->server, a, "m");
    cb = Join(*r->server, b, "m");
    ASSERT_TRUE(ca && cb);
    ASSERT_TRUE((*ca)->SendData(b.hash, "last month's traffic"));
    ASSERT_TRUE((*cb)->ReadFrame());
  }
  std::atomic<int64_t> now{Time::Now().Unix()};
  std::unique_ptr<Running> r;
  NodeIdentity a, b;
  Result<std::unique_ptr<NodeClient>> ca, cb;
};

TEST_F(MonthRoll, ZeroesConnectedClients) {
  auto& s = *r->server;
  auto before = s.Snapshot();
  EXPECT_GT(before.PeriodBytesSent, 0u);
  EXPECT_GT(before.Meshes[0].BytesSent, 0u);

  now += 40 * 86400;  // well into the next month
  auto after = s.Snapshot();
  EXPECT_GT(after.PeriodStart, before.PeriodStart);
  EXPECT_EQ(after.PeriodBytesSent, 0u);
  EXPECT_EQ(after.PeriodBytesReceived, 0u);
  ASSERT_EQ(after.Meshes.size(), 1u);
  EXPECT_EQ(after.Meshes[0].BytesSent, 0u);
  EXPECT_EQ(after.Meshes[0].ClientsConnected, 2);
  EXPECT_EQ(after.ConnectionsAccepted, 2u);  // process counters do not roll

  // The tokens were minted at the old "now" and are still within 24 h of
  // nothing: the relay checks them against its own clock.
  auto late = *NewNodeIdentity();
  EXPECT_FALSE(Join(s, late, "m", Time::FromUnix(now.load() - 2 * 86400)));
}

TEST_F(MonthRoll, ByANewConnectionStillZeroesConnectedClients) {
  auto& s = *r->server;
  EXPECT_GT(s.Snapshot().PeriodBytesSent, 0u);
  now += 40 * 86400;
  // The first thing to notice the new month is a connection, not a snapshot.
  auto late = *NewNodeIdentity();
  auto cl = Join(s, late, "m", Time::FromUnix(now.load()));
  ASSERT_TRUE(cl);
  auto after = s.Snapshot();
  EXPECT_EQ(after.PeriodBytesSent, 0u) << "connected clients start the new month at zero";
  EXPECT_EQ(after.PeriodBytesReceived, 0u);
}

TEST(RelayServer, SaveAndLoadState) {
  auto dir = std::filesystem::temp_directory_path() / ("korvel-server-state-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "state.json").string();
  {
    auto r = Start({});
    auto a = *NewNodeIdentity();
    auto c = Join(*r->server, a, "saved");
    ASSERT_TRUE(c);
    EXPECT_TRUE(r->server->LoadState(path));  // missing: fine
    ASSERT_TRUE(r->server->SaveState(path));
  }
  {
    auto r = Start({});
    ASSERT_TRUE(r->server->LoadState(path));
    auto snap = r->server->Snapshot();
    ASSERT_EQ(snap.Nodes.size(), 1u);
    EXPECT_FALSE(snap.Nodes[0].Live);
    EXPECT_EQ(snap.Nodes[0].MeshID, "saved");
    EXPECT_EQ(snap.Nodes[0].Usage.FramesReceived, 1u);
  }
  {
    std::ofstream(path, std::ios::trunc) << R"({"version": 2})";
    auto r = Start({});
    auto st = r->server->LoadState(path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "relay: state " + path + " has format version 2, this build reads 1");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::relay
