// End-to-end: the real korvel-relay binary with real node clients over TCP.
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/relay/token.h"
#include "tests/relay/harness.h"
#include "pkg/json/json.h"

namespace korvel::relay::e2e {
namespace {

using namespace std::chrono_literals;

// Each call makes a new identity, so every node in these tests has its own key, key text and hash.
NodeIdentity Node() { return *NewNodeIdentity(); }

TEST(RelayE2E, ForwardsWithinMeshWithSenderAddressAndAnswersPings) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay) << relay.error().message();
  // a sends to b and b answers a, so both must join the same mesh; a node of another mesh counts
  // as no peer.
  auto a = Node(), b = Node();
  auto ca = (*relay)->Join(a, "mesh-one");
  auto cb = (*relay)->Join(b, "mesh-one");
  // The message comes from whichever join failed: ca's error if ca failed, otherwise cb's.
  ASSERT_TRUE(ca && cb) << (ca ? cb.error().message() : ca.error().message());

  // A data frame arrives with the address rewritten to the sender's hash.
  ASSERT_TRUE((*ca)->SendData(b.hash, "hello b"));
  auto f = (*cb)->ReadFrame();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, FrameData);
  EXPECT_EQ(f->address, a.hash);
  EXPECT_EQ(f->Payload(), "hello b");

  // An empty data frame is forwarded as 11 bytes.
  ASSERT_TRUE((*cb)->SendData(a.hash, ""));
  f = (*ca)->ReadFrame();
  ASSERT_TRUE(f);
  // The raw frame is only the header, so an empty payload adds nothing and the frame is
  // kDataHeaderLen, 11 bytes, long.
  EXPECT_EQ(f->raw.size(), kFrameHeaderLen);
  EXPECT_EQ(f->address, b.hash);

  // A ping with a payload gets an 11-byte pong with a zero address; an
  // unknown frame type is skipped in full and the next frame still works.
  ASSERT_TRUE((*ca)->SendPing(std::string(100, 'p')));
  f = (*ca)->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FramePong);
  EXPECT_EQ(f->raw, std::vector<uint8_t>({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Type 9 is not a known frame type. The relay has to skip its 10 payload bytes to stay in step
  // with the stream, and the data frame that follows checks this.
  ASSERT_TRUE((*ca)->SendFrame(9, b.hash, std::string(10, 'x')));
  ASSERT_TRUE((*ca)->SendData(b.hash, "after unknown"));
  f = (*cb)->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Payload(), "after unknown");

  // Frames and bytes show in the counters and in each node's usage, once
  // the sender's batch and the receivers' writes have been counted.
  EXPECT_EQ((*relay)->WaitCounter("frames_forwarded", 3), 3u);
  EXPECT_EQ((*relay)->WaitCounter("bytes_sent", 86), 86u);
  auto m = (*relay)->MetricsJSON();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["clients_connected"], 2);
  EXPECT_EQ((*m)["connections_accepted"], 2);
  EXPECT_EQ((*m)["frames_forwarded"], 3);
  // 2 join pings, data 7, data 0, ping 100, type 9 with 10, data 13.
  EXPECT_EQ((*m)["frames_received"], 7);
  // 7 frames with 11-byte headers is 77, plus payloads of 7 + 0 + 100 + 10 + 13 = 130, which gives
  // 207 bytes. The join pings carry no payload.
  EXPECT_EQ((*m)["bytes_received"], 7 * 11 + 7 + 0 + 100 + 10 + 13);
  // 3 headers + 20 payload bytes for the data frames, and 33 bytes for the three pongs, which
  // gives 86. This matches the WaitCounter target above.
  EXPECT_EQ((*m)["bytes_sent"], 3 * 11 + 7 + 0 + 13 + 3 * 11);  // 3 data frames + 3 pongs
  ASSERT_EQ((*m)["nodes"].size(), 2u);
  // Both connections are still open, so each tracked node must report live.
  for (const auto& n : (*m)["nodes"]) EXPECT_TRUE(n["live"].get<bool>());
}

TEST(RelayE2E, RefusedHandshakesCloseTheConnectionAndAreCounted) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay) << relay.error().message();
  auto node = Node();
  auto other = Node();
  // Builds a two-byte length field with the high byte first, for hellos written by hand.
  auto le = [](uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; };
  // Turns EncodeHello's bytes into a string, so valid hellos and hand-built ones share one case
  // table.
  auto hello = [&](std::string_view key, std::string_view token) {
    auto h = EncodeHello(key, token);
    return std::string(h.begin(), h.end());
  };
  // A valid token for node in mesh "m". It is used again for the final, successful handshake.
  const std::string good = Mint(node, "m");
  // Key text named low-order by its case. Its token is minted for exactly this text, so only the
  // key check can refuse it.
  const std::string lowOrder = std::string(43, 'A') + "=";
  struct Case {
    std::string name;
    std::string hello;
    bool answerChallenge = false;  // the relay gets as far as the challenge
    crypto::Key32 proofKey{};
  };
  // The first five cases break the hello's own framing. The next five send a well-formed hello
  // whose key or token is refused. The last two pass the hello and fail only at the proof.
  std::vector<Case> cases = {
      {"bad magic", "SMRX" + std::string(1, '\x03') + le(44) + node.keyText + le(0)},
      {"version 2", "SMRL" + std::string(1, '\x02') + le(44) + node.keyText + le(0)},
      {"key length 0", "SMRL" + std::string(1, '\x03') + le(0)},
      {"key length 513", "SMRL" + std::string(1, '\x03') + le(513) + std::string(513, 'k')},
      {"token too long", "SMRL" + std::string(1, '\x03') + le(44) + node.keyText + le(1025) + std::string(1025, 't')},
      {"no token", hello(node.keyText, "")},
      {"token of another key", hello(node.keyText, Mint(other, "m"))},
      {"token of another secret", hello(node.keyText, Mint(node, "m", "other secret"))},
      {"expired token",
       hello(node.keyText, *MintMembershipToken(kSecret, node.keyText, "m", Time::Now().Add(-std::chrono::hours(25))))},
      {"key not 32 bytes", hello("bm90IGEga2V5", Mint(NodeIdentity{{}, "bm90IGEga2V5", {}}, "m"))},
      {"low-order key", hello(lowOrder, Mint(NodeIdentity{{}, lowOrder, {}}, "m")), true, node.keys.PrivateKey},
      {"proof with another private key", hello(node.keyText, good), true, other.keys.PrivateKey},
  };
  uint64_t want = 1;  // the start-up probe counts too
  ASSERT_EQ((*relay)->WaitCounter("handshake_failures", want), want);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = (*relay)->Connect();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->WriteRaw(c.hello.data(), c.hello.size()));
    if (c.answerChallenge) {
      // Reaching this point means the hello was accepted. Failing to read a full challenge here
      // means the relay refused the hello early.
      auto ch = (*conn)->ReadExact(kChallengeLen);
      ASSERT_TRUE(ch) << "the relay should have sent its challenge";
      crypto::Key32 relayPub;
      std::array<uint8_t, 32> nonce;
      // As read here, the relay's public key is at challenge bytes 5 to 36 and the nonce at 37 to
      // 68.
      std::memcpy(relayPub.data(), ch->data() + 5, 32);
      std::memcpy(nonce.data(), ch->data() + 37, 32);
      // The shared secret uses the case's proofKey, but the proof names node.keyText. For "proof
      // with another private key" the secret therefore does not match the announced key.
      auto shared = crypto::X25519(c.proofKey, relayPub);
      Mac proof = ProofOverSharedSecret(*shared, node.keyText, relayPub, nonce);
      auto resp = EncodeResponse(proof);
      ASSERT_TRUE((*conn)->WriteRaw(resp.data(), resp.size()));
    }
    // Every case must end with the relay closing the socket within 3 s.
    EXPECT_TRUE((*conn)->WaitClosed(3s));
    ++want;
    // The client may see the close before the relay's handshake task has
    // counted the failure.
    EXPECT_EQ((*relay)->WaitCounter("handshake_failures", want), want);
  }
  // No refused handshake counts as an accepted connection; the first test shows this counter rises
  // only for completed joins.
  EXPECT_EQ((*relay)->Counter("connections_accepted"), 0u);

  // The good handshake still works, and frames sent right behind the
  // response are not swallowed by it.
  DialOptions o;
  // A fresh source address from the harness, so this handshake is not held back by the per-address
  // budget that the loop above used.
  o.sourceAddr = (*relay)->NextSource();
  auto conn = NodeClient::Connect("127.0.0.1", (*relay)->port(), o);
  ASSERT_TRUE(conn);
  auto h = EncodeHello(node.keyText, good);
  ASSERT_TRUE((*conn)->WriteRaw(h.data(), h.size()));
  auto ch = (*conn)->ReadExact(kChallengeLen);
  ASSERT_TRUE(ch);
  crypto::Key32 relayPub;
  std::array<uint8_t, 32> nonce;
  std::memcpy(relayPub.data(), ch->data() + 5, 32);
  std::memcpy(nonce.data(), ch->data() + 37, 32);
  // The proper proof, made with node's own private key over the same relay key and nonce.
  auto proof = NodeProof(node.keys.PrivateKey, node.keyText, relayPub, nonce);
  auto resp = EncodeResponse(*proof);
  // The response and a ping go out in one write, so they can arrive together. A pong shows the
  // relay kept the bytes that followed the response.
  std::string both(resp.begin(), resp.end());
  auto ping = *Frame::Encode(FramePing, "", "");
  both.append(ping.begin(), ping.end());
  ASSERT_TRUE((*conn)->WriteRaw(both.data(), both.size()));
  auto f = (*conn)->ReadFrame();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, FramePong);
}

TEST(RelayE2E, MeshesAreIsolatedAndReconnectDisplaces) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay) << relay.error().message();
  auto a = Node(), b = Node(), stranger = Node();
  auto ca = (*relay)->Join(a, "mesh-a");
  auto cs = (*relay)->Join(stranger, "mesh-b");
  ASSERT_TRUE(ca && cs);

  // To a node of another mesh, and to nobody: both count as no peer.
  ASSERT_TRUE((*cs)->SendData(a.hash, "not for you"));
  ASSERT_TRUE((*cs)->SendData(b.hash, "nobody"));
  ASSERT_TRUE((*cs)->SendPing());
  // The pong comes back only after the two data frames sent before it on the same connection were
  // handled. That is why the counter can be read at once, without WaitCounter.
  ASSERT_EQ((*cs)->ReadFrame()->type, FramePong);  // frames before it were handled
  EXPECT_EQ((*relay)->Counter("dropped_peer_not_connected"), 2u);
  (*ca)->SetReadTimeout(300ms);
  // a must receive neither frame. The 300 ms read timeout turns "nothing came" into a "timeout"
  // error.
  auto nothing = (*ca)->ReadFrame();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "timeout");

  // The same node key again: the first connection is closed, the second
  // one is the node's registration and receives its frames.
  auto cb = (*relay)->Join(b, "mesh-a");
  ASSERT_TRUE(cb);
  ASSERT_TRUE((*cb)->SendData(a.hash, "first"));
  // Shows b's new connection reaches a's first connection before a joins again.
  ASSERT_TRUE((*ca)->ReadFrame());
  auto ca2 = (*relay)->Join(a, "mesh-a");
  ASSERT_TRUE(ca2);
  // The second join of a's key must close the first connection.
  EXPECT_TRUE((*ca)->WaitClosed(3s));
  std::this_thread::sleep_for(200ms);  // let the old connection's clean-up run
  ASSERT_TRUE((*cb)->SendData(a.hash, "second"));
  auto f = (*ca2)->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Payload(), "second");
  auto m = (*relay)->MetricsJSON();
  ASSERT_TRUE(m);
  // cs, cb and ca2 are open. ca was closed by the second join.
  EXPECT_EQ((*m)["clients_connected"], 3);
  // Both of a's connections are in its usage: the ended one recorded, the
  // live one merged in.
  for (const auto& n : (*m)["nodes"]) {
    if (n["node_key"] == a.keyText) {
      EXPECT_TRUE(n["live"].get<bool>());
      EXPECT_EQ(n["usage"]["frames_received"], 2);  // one join ping per connection
      EXPECT_EQ(n["usage"]["frames_sent"], 2);      // "first" and "second"
    }
  }
}

TEST(RelayE2E, QuotaDropsAMeshsFramesAndLogsOnce) {
  auto relay = RelayProcess::Start({"--mesh-quota-bytes", "1000"});
  ASSERT_TRUE(relay) << relay.error().message();
  // Confirms the flag was read before any traffic is sent.
  EXPECT_TRUE((*relay)->WaitForLog("Per-mesh monthly quota: 1000 bytes of egress"));
  auto a = Node(), b = Node();
  auto ca = (*relay)->Join(a, "metered");
  auto cb = (*relay)->Join(b, "metered");
  ASSERT_TRUE(ca && cb);
  // 2 pongs (22 bytes) already went out; 10 frames of 100 bytes pass the cap.
  int delivered = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE((*ca)->SendData(b.hash, std::string(89, 'q')));
    // b reads only the frames expected to arrive; reading an eleventh would block.
    if (i < 10) {
      ASSERT_TRUE((*cb)->ReadFrame());
      ++delivered;
    }
  }
  ASSERT_TRUE((*ca)->SendPing());
  auto pong = (*ca)->ReadFrame();
  ASSERT_TRUE(pong);
  // Quota drops apply to forwarded frames only, so the pong for a's own ping still arrives.
  EXPECT_EQ(pong->type, FramePong);  // pings are still answered
  (*cb)->SetReadTimeout(300ms);
  // No dropped frame may turn up late at b.
  EXPECT_FALSE((*cb)->ReadFrame());
  auto m = (*relay)->MetricsJSON();
  ASSERT_TRUE(m);
  EXPECT_EQ(delivered, 10);
  EXPECT_EQ((*m)["dropped_over_quota"], 10);
  ASSERT_FALSE((*m)["meshes"].empty());
  EXPECT_TRUE((*m)["meshes"][0]["over_quota"].get<bool>());
  EXPECT_EQ((*m)["meshes"][0]["frames_dropped_over_quota"], 10);
  const std::string line =
      "[relay] mesh metered is over its monthly quota of 1000 bytes; dropping its frames until the month rolls over";
  const std::string log = (*relay)->Log();
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // The first and last matches are at the same place only when the line appears once.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once";
  auto text = HttpGet((*relay)->metricsPort(), "/metrics");
  ASSERT_TRUE(text);
  // The Prometheus text carries the same per-mesh state as the JSON, with the mesh as a label.
  EXPECT_NE(text->body.find("korvel_relay_mesh_over_quota{mesh=\"metered\"} 1\n"), std::string::npos);
  EXPECT_NE(text->body.find("korvel_relay_mesh_frames_dropped_over_quota_total{mesh=\"metered\"} 10\n"),
            std::string::npos);
}

TEST(RelayE2E, SlowReceiverLosesFramesNotTheSender) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay) << relay.error().message();
  auto a = Node(), b = Node();
  auto ca = (*relay)->Join(a, "m");
  auto cb = (*relay)->Join(b, "m");
  ASSERT_TRUE(ca && cb);
  // Shrinks b's socket receive buffer so that the relay's writes to b back up after a few frames.
  int small = 4096;
  ::setsockopt((*cb)->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // b never reads. a's sends all go through: the relay never waits for b.
  const std::string payload(60000, 's');
  auto start = std::chrono::steady_clock::now();
  // 400 frames of about 60 KB each, about 24 MB in all. This is far more than b's buffers hold,
  // since b never reads.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE((*ca)->SendData(b.hash, payload));
  ASSERT_TRUE((*ca)->SendPing());
  // The pong shows the relay has read all 400 data frames from a, each either forwarded or
  // dropped.
  ASSERT_TRUE((*ca)->ReadFrame());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // far below a 5 s write stall per batch
  auto m = (*relay)->MetricsJSON();
  ASSERT_TRUE(m);
  EXPECT_GT((*m)["dropped_slow_client"].get<uint64_t>(), 0u);
  // Each of a's data frames is counted exactly once, as forwarded or as dropped for a slow
  // receiver.
  EXPECT_EQ((*m)["dropped_slow_client"].get<uint64_t>() + (*m)["frames_forwarded"].get<uint64_t>(), 400u);
  // Without progress for 5 seconds the relay gives up on b.
  for (int i = 0; i < 200 && (*relay)->Counter("clients_connected") != 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*relay)->Counter("clients_connected"), 1u);
  // b is dropped only after its write stall, so not much earlier than the 5 s limit. 4 s leaves
  // margin for the time spent sending.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  m = (*relay)->MetricsJSON();
  ASSERT_TRUE(m);
  for (const auto& n : (*m)["nodes"]) {
    if (n["node_key"] == b.keyText) {
      // b's usage stays after the disconnect, marked not live, with its dropped frames recorded.
      EXPECT_FALSE(n["live"].get<bool>());
      EXPECT_GT(n["usage"]["frames_dropped"].get<uint64_t>(), 0u);
    }
  }
}

TEST(RelayE2E, HandshakeLimiterPerSourceAddress) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay) << relay.error().message();
  DialOptions o;
  // All 30 dials below share this one source address, so they spend one budget.
  o.sourceAddr = "127.0.200.1";
  auto n = Node();
  const std::string token = Mint(n, "m");
  std::vector<std::unique_ptr<NodeClient>> keep;
  for (int i = 0; i < 30; ++i) {
    // Dial does the full handshake, so each of the 30 counts against the address's budget.
    auto c = NodeClient::Dial("127.0.0.1", (*relay)->port(), n, token, o);
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    keep.push_back(std::move(*c));
  }
  // The 31st is closed before its hello is read: no challenge comes back.
  auto c = NodeClient::Connect("127.0.0.1", (*relay)->port(), o);
  ASSERT_TRUE(c);
  auto h = EncodeHello(n.keyText, token);
  (void)(*c)->WriteRaw(h.data(), h.size());
  auto ch = (*c)->ReadExact(kChallengeLen);
  // No challenge shows the 31st handshake was refused.
  EXPECT_FALSE(ch);
  // Another address has its own budget.
  o.sourceAddr = "127.0.200.2";
  EXPECT_TRUE(NodeClient::Dial("127.0.0.1", (*relay)->port(), n, token, o));
  // One more per second afterwards.
  std::this_thread::sleep_for(1100ms);
  o.sourceAddr = "127.0.200.1";
  auto later = NodeClient::Dial("127.0.0.1", (*relay)->port(), n, token, o);
  ASSERT_TRUE(later);
  ASSERT_TRUE((*later)->SendPing());
  (*later)->SetReadTimeout(3s);
  // Checks the later connection is a working client and not just an accepted socket.
  EXPECT_TRUE((*later)->ReadFrame());
}

TEST(RelayE2E, MetricsEndpointsKeyTopAndPaths) {
  // The metrics key comes from the environment here, not from a flag.
  auto relay = RelayProcess::Start({}, {{"KORVEL_METRICS_KEY", "s3cret-key"}});
  ASSERT_TRUE(relay) << relay.error().message();
  const uint16_t mp = (*relay)->metricsPort();
  struct AuthCase {
    std::string authorization;
    int status;
  };
  // Only an exact "Bearer " prefix, with that case and one space, or the bare key is accepted.
  const AuthCase auths[] = {
      {"", 401},
      {"Bearer s3cret-key", 200},
      {"s3cret-key", 200},
      {"bearer s3cret-key", 401},
      {"Bearer wrong", 401},
      {"Bearer  s3cret-key", 401},
  };
  for (const char* path : {"/metrics", "/metrics.json"}) {
    for (const auto& c : auths) {
      auto r = HttpGet(mp, path, c.authorization);
      ASSERT_TRUE(r);
      // Quote makes the empty authorization visible in the failure message.
      EXPECT_EQ(r->status, c.status) << path << " with " << Quote(c.authorization);
      if (c.status == 401) {
        EXPECT_EQ(r->headers["www-authenticate"], "Bearer");
        EXPECT_EQ(r->body, "unauthorized\n");
      }
    }
  }
  const std::string auth = "Bearer s3cret-key";
  // Paths match exactly: a trailing slash, the root and a longer suffix are all 404.
  for (const char* path : {"/metrics/", "/", "/metrics.jsonx"}) {
    auto r = HttpGet(mp, path, auth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  auto prom = HttpGet(mp, "/metrics", auth);
  ASSERT_TRUE(prom);
  EXPECT_EQ(prom->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  // rfind at position 0 tests that the body starts with these lines, so clients_connected is the
  // first metric.
  EXPECT_EQ(prom->body.rfind("# HELP korvel_relay_clients_connected Clients currently connected to the relay.\n"
                             "# TYPE korvel_relay_clients_connected gauge\nkorvel_relay_clients_connected 0\n",
                             0),
            0u);
  EXPECT_NE(prom->body.find("korvel_relay_meshes_unlisted 0\n"), std::string::npos);

  // Three nodes with traffic, then top.
  std::vector<NodeIdentity> ids = {Node(), Node(), Node()};
  std::vector<std::unique_ptr<NodeClient>> conns;
  // The mesh name holds <, & and > to check how the JSON output escapes them.
  for (auto& id : ids) conns.push_back(std::move(*(*relay)->Join(id, "m<&>")));
  ASSERT_TRUE(conns[0]->SendData(ids[1].hash, "x"));
  ASSERT_TRUE(conns[1]->ReadFrame());
  struct TopCase {
    std::string query;
    int status;
    size_t nodes;
  };
  // The expectations show "%2B1" accepted as 1 and a literal "+1" refused. An empty top lists all
  // nodes, and a top larger than the count lists all three.
  const TopCase tops[] = {
      {"", 200, 3},        {"?top=", 200, 3},   {"?top=0", 200, 0},  {"?top=2", 200, 2},   {"?top=%2B1", 200, 1},
      {"?top=+1", 400, 0}, {"?top=10", 200, 3}, {"?top=-1", 400, 0}, {"?top=abc", 400, 0},
  };
  for (const auto& t : tops) {
    auto r = HttpGet(mp, "/metrics.json" + t.query, auth);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, t.status) << t.query;
    if (t.status == 400) {
      EXPECT_EQ(r->body, "top must be a non-negative integer\n");
      continue;
    }
    EXPECT_EQ(r->headers["content-type"], "application/json");
    EXPECT_EQ(r->body.back(), '\n');
    EXPECT_NE(r->body.find("\n  \"started_at\": \""), std::string::npos);  // indented by two spaces
    EXPECT_NE(r->body.find("m\\u003c\\u0026\\u003e"), std::string::npos);
    auto v = nlohmann::json::parse(r->body);
    EXPECT_EQ(v["nodes"].size(), t.nodes) << t.query;
    // top limits only the listed nodes; the tracked count stays 3.
    EXPECT_EQ(v["nodes_tracked"], 3);
  }
}

TEST(RelayE2E, StateFileSurvivesRestart) {
  namespace fs = std::filesystem;
  // The directory name carries the test's pid so that runs in parallel do not share a state file.
  const fs::path dir = fs::temp_directory_path() / ("korvel-relay-state-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "usage.json").string();
  auto a = Node(), b = Node();
  {
    auto relay = RelayProcess::Start({"--metrics-state", path});
    ASSERT_TRUE(relay) << relay.error().message();
    // The file does not exist yet, and start-up must still succeed and name the path.
    EXPECT_TRUE((*relay)->WaitForLog("Usage state: " + path));  // a missing file is no error
    auto ca = (*relay)->Join(a, "kept");
    auto cb = (*relay)->Join(b, "kept");
    ASSERT_TRUE(ca && cb);
    // 989 payload bytes plus an 11-byte header make a 1000-byte frame.
    ASSERT_TRUE((*ca)->SendData(b.hash, std::string(989, 'z')));
    ASSERT_TRUE((*cb)->ReadFrame());
    // Stop sends SIGTERM; exit status 0 means the relay shut down normally and wrote its state.
    EXPECT_EQ((*relay)->Stop(), 0);
    EXPECT_NE((*relay)->Log().find("Shutting down relay server..."), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The state file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  // Exactly one regular file in the directory means no temporary file was left beside the state
  // file.
  EXPECT_EQ(files, 1u) << "a temporary file was left behind";
  std::ifstream in(path);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The saved file starts with indented JSON whose first field is the version.
  EXPECT_EQ(saved.rfind("{\n  \"version\": 1,\n  \"period_start\": ", 0), 0u) << saved;
  EXPECT_NE(saved.back(), '\n');

  {
    auto relay = RelayProcess::Start({"--metrics-state", path});
    ASSERT_TRUE(relay) << relay.error().message();
    auto m = (*relay)->MetricsJSON();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["nodes_tracked"], 2);
    EXPECT_EQ((*m)["meshes"][0]["mesh_id"], "kept");
    // b was sent its pong (11) and the 1000-byte frame; a its pong.
    EXPECT_EQ((*m)["meshes"][0]["bytes_sent"], 1022);
    EXPECT_EQ((*m)["period_bytes_sent"], 1022);
    // Usage restored from the file belongs to no open connection, so no node is live.
    for (const auto& n : (*m)["nodes"]) EXPECT_FALSE(n["live"].get<bool>());
    (*relay)->Stop();
  }

  struct BadFile {
    std::string name;
    std::string content;
    std::string logLine;
  };
  // Each file makes the relay log why it was not restored. The relay still starts with empty
  // usage.
  const BadFile bad[] = {
      {"another month",
       R"({"version":1,"period_start":"2001-02-01T00:00:00Z","nodes":[{"mesh_id":"old","node_key":"k","usage":{"bytes_sent":5}}],"meshes":[]})",
       "[relay] usage state is for the month starting 2001-02, not "},
      {"another version", R"({"version":2,"period_start":"2001-02-01T00:00:00Z"})",
       "Usage state not restored: relay: state " + path + " has format version 2, this build reads 1"},
      {"not JSON", "{broken", "Usage state not restored: relay: decode state " + path + ": "},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // Overwrites the state file with this case's content before each start.
    std::ofstream(path, std::ios::trunc) << c.content;
    auto relay = RelayProcess::Start({"--metrics-state", path});
    ASSERT_TRUE(relay) << relay.error().message();
    EXPECT_TRUE((*relay)->WaitForLog(c.logLine)) << (*relay)->Log();
    auto m = (*relay)->MetricsJSON();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["nodes_tracked"], 0);
    (*relay)->Stop();
  }
  fs::remove_all(dir);
}

// Whether this host can listen on the IPv6 loopback (containers often have
// IPv6 switched off).
bool HasIPv6Loopback() {
  // Binding the IPv6 loopback on port 0 is enough to tell whether it can be used; the socket is
  // closed at once.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(RelayE2E, StartupChecks) {
  // "{port}" stands for a port found free just before the case runs: one
  // picked for the whole table could be taken by another test meanwhile.
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    // 1 for a refused configuration, 2 for an unknown flag.
    int exitCode;  // -1: keeps running
    std::string logLine;
  };
  const Case cases[] = {
      {"no secret",
       {},
       {{"KORVEL_RELAY_SECRET", ""}},
       1,
       "KORVEL_RELAY_SECRET is required: the relay cannot tell a member from a stranger without it. Use the same "
       "value as the control plane."},
      {"metrics off host without key",
       {"--metrics-addr", "0.0.0.0:{port}"},
       {},
       1,
       "--metrics-addr 0.0.0.0:{port} is reachable off this host, so --metrics-key (or KORVEL_METRICS_KEY) is "
       "required"},
      {"metrics empty host without key", {"--metrics-addr", ":{port}"}, {}, 1, "is reachable off"},
      // Refused before the state file is read or its writer started.
      {"metrics off host with a state file",
       {"--metrics-addr", "0.0.0.0:{port}", "--metrics-state", "/nonexistent-dir/state.json"},
       {},
       1,
       "is reachable off"},
      {"metrics off host with key",
       {"--metrics-addr", "0.0.0.0:{port}", "--metrics-key", "k"},
       {},
       -1,
       "Relay metrics on http://0.0.0.0:{port}"},
      {"localhost", {"--metrics-addr", "localhost:{port}"}, {}, -1, "Relay metrics on http://localhost:{port}"},
      {"ipv6 loopback", {"--metrics-addr", "[::1]:{port}"}, {}, -1, "Relay metrics on http://[::1]:{port}"},
      {"no metrics", {"--metrics-addr="}, {}, -1, "Starting relay server on 127.0.0.1:"},
      {"metrics cannot listen", {"--metrics-addr", "127.0.0.1:99999"}, {}, -1, "Relay metrics server stopped: "},
      {"bad flag", {"--no-such-flag"}, {}, 2, "flag provided but not defined"},
  };
  const bool ipv6 = HasIPv6Loopback();
  // Taken by value so the "{port}" text can be replaced in a copy for each case.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "ipv6 loopback" && !ipv6) continue;
    // A fresh port for each case, filled into the flags and the expected log line.
    const std::string port = std::to_string(FreePort());
    auto fill = [&](std::string& text) {
      // 6 is the length of "{port}". The loop replaces every occurrence.
      for (size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, port);
    };
    for (auto& f : c.flags) fill(f);
    fill(c.logLine);
    // Only a relay that keeps running can be waited for as ready; the others exit during start-up.
    auto relay = RelayProcess::Start(c.flags, c.env, c.exitCode == -1);
    ASSERT_TRUE(relay) << relay.error().message();
    if (c.exitCode >= 0) {
      EXPECT_EQ((*relay)->Wait(), c.exitCode);
      EXPECT_NE((*relay)->Log().find(c.logLine), std::string::npos) << (*relay)->Log();
      // Refused configurations exit before the usage state is touched, including the case that
      // names an unwritable state file.
      EXPECT_EQ((*relay)->Log().find("Usage state"), std::string::npos) << (*relay)->Log();
    } else {
      EXPECT_TRUE((*relay)->WaitForLog(c.logLine)) << (*relay)->Log();
      if (c.name == "no metrics") {
        // With an empty --metrics-addr, no metrics server is announced.
        EXPECT_EQ((*relay)->Log().find("Relay metrics on"), std::string::npos);
      }
      if (c.name == "metrics cannot listen") {
        // If the announcement is missing, find returns npos, the largest value, and the check
        // fails.
        EXPECT_LT((*relay)->Log().find("Relay metrics on http://127.0.0.1:99999/metrics and /metrics.json\n"),
                  (*relay)->Log().find("Relay metrics server stopped: "))
            << "announced, then the failure; the relay serves on\n"
            << (*relay)->Log();
      }
      EXPECT_EQ((*relay)->Stop(), 0);
    }
  }
}

// With few descriptors the relay says so at start, keeps some in reserve
// (its metrics stay reachable) and refuses clients past what fits at once,
// instead of leaving them waiting in the backlog.
TEST(RelayE2E, OpenFileLimitCapsClientsAndRefusesTheRestAtOnce) {
  // kNofileLimit sets the relay's soft and hard open-file limit to 150.
  auto relay = RelayProcess::Start({}, {{kNofileLimit, "150"}});
  ASSERT_TRUE(relay) << relay.error().message();
  // From the warning below, 150 − 86 leaves 64 descriptors in reserve, which is also why 10000
  // clients need 10064.
  EXPECT_TRUE((*relay)->WaitForLog("Open-file limit: 150 descriptors\n")) << (*relay)->Log();
  EXPECT_TRUE(
      (*relay)->WaitForLog("WARNING: the open-file limit of 150 descriptors allows only 86 relay clients (the "
                           "cap is 10000); raise LimitNOFILE (or ulimit -n) to at least 10064"))
      << (*relay)->Log();
  // A baseline, because the start-up probe has already counted a failure.
  uint64_t before = (*relay)->Counter("handshake_failures");
  std::vector<int> fds;
  int closedAtOnce = 0;
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each from its own address: the per-address handshake limiter is not
    // what this test is about.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7F0A0000u + static_cast<uint32_t>(i) + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((*relay)->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect succeeds even for clients the relay will refuse: the kernel completes the TCP
    // handshake before the relay sees the socket.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds.push_back(fd);
  }
  // The relay's handshake deadline is 10 s; a refused client sees the close
  // long before that.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : fds) {
    char b;
    // A peek that does not block: 0 means the relay closed the socket, and an error other than
    // EAGAIN or EWOULDBLOCK means it was reset. Both count as closed.
    ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closedAtOnce;
  }
  // 100 sockets against 86 client slots gives 14 refusals. The upper bound allows two more.
  EXPECT_GE(closedAtOnce, 14);
  EXPECT_LE(closedAtOnce, 16) << (*relay)->Log();
  // The reserved descriptors keep the metrics endpoint reachable while client slots are full.
  auto m = HttpGet((*relay)->metricsPort(), "/metrics.json");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->status, 200);
  // Each refused client is also counted as a handshake failure.
  EXPECT_GE((*relay)->Counter("handshake_failures") - before, static_cast<uint64_t>(closedAtOnce));
  for (int fd : fds) ::close(fd);
  EXPECT_EQ((*relay)->Stop(), 0);
}

}  // namespace
}  // namespace korvel::relay::e2e
