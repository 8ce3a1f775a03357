// The relay's frame loop after the handshake, fed what an admitted node
// sends: frames of any type and length, then the end of the stream, often
// inside a frame. One relay runs for the whole process with two steady
// members: a peer in the fuzzed node's mesh and a stranger in another mesh.
// Each input is sent on a fresh, properly admitted connection.
//
// Input: byte 0 picks where the stream is cut into two writes (times 16; 0
// for one write), the rest is the stream. Data frames whose first address
// byte is 1, 2 or 3 mod 4 are readdressed to the peer, the sender itself or
// the stranger, so that forwarding is reached without guessing hashes.
//
// What must hold afterwards: the relay closes the connection once the
// stream ends; the sender got exactly one pong per ping and its own frames
// back, in order; the peer got exactly the frames addressed to it, in order
// and stamped with the sender's address; the stranger got nothing; the
// counters moved by exactly the whole frames of the stream; only the two
// steady members stay registered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "fuzz/fuzz.h"
#include "pkg/relay/client.h"
#include "pkg/relay/server.h"

using namespace korvel;
using namespace korvel::relay;
using namespace std::chrono_literals;

namespace {

constexpr char kSecret[] = "relay forward fuzz secret";
// Long enough that a hung relay is a finding, not a slow machine.
constexpr auto kWait = 20s;

struct Member {
  NodeIdentity id;
  std::unique_ptr<NodeClient> conn;
};

Member Join(uint16_t port, const std::string& mesh) {
  auto id = NewNodeIdentity();
  if (!id) fuzz::Fail("node identity", id.error().message());
  auto token = MintMembershipToken(kSecret, id->keyText, mesh, Time::Now());
  if (!token) fuzz::Fail("mint token", token.error().message());
  auto c = fuzz::WithoutAlarm([&] { return NodeClient::Dial("127.0.0.1", port, *id, *token); });
  if (!c) fuzz::Fail("dial the relay", c.error().message());
  (*c)->SetReadTimeout(kWait);
  return {std::move(*id), std::move(*c)};
}

std::string Bytes(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

void WriteAll(int fd, const void* data, size_t n, const char* what) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fuzz::Fail(what, w < 0 ? std::strerror(errno) : "nothing written");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Pings the members and returns, for each, every frame it received before
// its pong. The relay queues a pong behind whatever it queued for that
// member before, so this also waits for all of that. Both pings go out
// before either answer is read: one round trip, not one per member.
template <size_t N>
std::array<std::string, N> Drain(const std::array<Member*, N>& ms) {
  for (Member* m : ms)
    if (auto st = m->conn->SendPing(); !st) fuzz::Fail("ping a steady member", st.error().message());
  std::array<std::string, N> got;
  for (size_t i = 0; i < N; ++i) {
    for (;;) {
      auto f = ms[i]->conn->ReadFrame();
      if (!f) fuzz::Fail("a steady member lost its connection", f.error().message());
      if (f->type == FramePong) break;
      got[i] += Bytes(f->raw);
    }
  }
  return got;
}

// A TCP connection through the node's side of the handshake, without
// NodeClient's 64 KiB read buffer: one connection per input.
int Admit(uint16_t port, const NodeIdentity& id, std::string_view token) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || fuzz::WithoutAlarm([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a); }) != 0)
    fuzz::Fail("connect to the relay", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kWait).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto hello = EncodeHello(id.keyText, token);
  WriteAll(fd, hello.data(), hello.size(), "hello");
  std::array<uint8_t, kChallengeLen> ch;
  for (size_t got = 0; got < ch.size();) {
    ssize_t n = ::recv(fd, ch.data() + got, ch.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fuzz::Fail("read the challenge", n == 0 ? "end of stream" : std::strerror(errno));
    got += static_cast<size_t>(n);
  }
  if (auto st = CheckMagicAndVersion(ch.data()); !st) fuzz::Fail("challenge", st.error().message());
  crypto::Key32 relayPub;
  std::array<uint8_t, 32> nonce;
  std::memcpy(relayPub.data(), ch.data() + 5, 32);
  std::memcpy(nonce.data(), ch.data() + 37, 32);
  auto proof = NodeProof(id.keys.PrivateKey, id.keyText, relayPub, nonce);
  if (!proof) fuzz::Fail("node proof", proof.error().message());
  auto resp = EncodeResponse(*proof);
  WriteAll(fd, resp.data(), resp.size(), "response");
  return fd;
}

struct Fixture {
  std::unique_ptr<RelayServer> server;
  std::thread serving;
  Member peer, stranger;
  NodeIdentity self;
  std::string selfToken;

  Fixture() {
    ServerOptions o;
    o.threads = 1;          // one thread: the order of events is the order of the input
    o.sendQueueLen = 512;   // more than the frames of one input: nothing is dropped as slow
    o.limiterBurst = 1e12;  // a handshake per input
    o.limiterPerSecond = 1e12;
    o.readTimeout = 24h;  // the steady members may sit idle while libFuzzer merges
    o.idleTimeout = 24h;
    o.keepaliveInterval = 24h;
    auto s = NewRelayServer("127.0.0.1:0", kSecret, o);
    if (!s) fuzz::Fail("start the relay", s.error().message());
    server = std::move(*s);
    serving = std::thread([srv = server.get()] { (void)srv->Serve(); });
    peer = Join(server->Port(), "mesh-a");
    stranger = Join(server->Port(), "mesh-b");
    Drain<2>({&peer, &stranger});
    auto id = NewNodeIdentity();
    if (!id) fuzz::Fail("node identity", id.error().message());
    self = std::move(*id);
    auto token = MintMembershipToken(kSecret, self.keyText, "mesh-a", Time::Now());
    if (!token) fuzz::Fail("mint token", token.error().message());
    selfToken = std::move(*token);
  }
  ~Fixture() {
    peer.conn.reset();
    stranger.conn.reset();
    server->Shutdown();
    if (serving.joinable()) serving.join();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

struct Counters {
  uint64_t accepted, failures, frames, bytes, forwarded, noPeer, slow, overQuota;
};

Counters Read(Metrics& m) {
  return {m.connectionsAccepted.load(), m.handshakeFailures.load(), m.framesReceived.load(),
          m.bytesReceived.load(),       m.framesForwarded.load(),   m.droppedNoPeer.load(),
          m.droppedSlowClient.load(),   m.droppedOverQuota.load()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Well inside the socket buffers, so no write waits for a reader.
  if (size == 0 || size > 4096) return 0;
  Fixture& fx = F();
  const size_t cut = static_cast<size_t>(data[0]) * 16;
  std::string stream(fuzz::AsText(data + 1, size - 1));

  // Walk the whole frames as the relay should: readdress data frames and
  // work out what each member must get.
  std::string toSelf, toPeer;
  uint64_t frames = 0, bytes = 0, forwarded = 0, noPeer = 0;
  size_t pos = 0;
  while (stream.size() - pos >= kFrameHeaderLen) {
    auto* f = reinterpret_cast<uint8_t*>(stream.data() + pos);
    const size_t need = kFrameHeaderLen + FramePayloadLen(f);
    if (stream.size() - pos < need) break;
    ++frames;
    bytes += need;
    if (f[0] == FrameData) {
      switch (f[1] % 4) {
        case 1:
          std::memcpy(f + 1, fx.peer.id.hash.data(), 8);
          break;
        case 2:
          std::memcpy(f + 1, fx.self.hash.data(), 8);
          break;
        case 3:
          std::memcpy(f + 1, fx.stranger.id.hash.data(), 8);
          break;
        default:
          break;
      }
      if (std::memcmp(f + 1, fx.peer.id.hash.data(), 8) == 0) {
        ++forwarded;
        std::string out(reinterpret_cast<const char*>(f), need);
        std::memcpy(out.data() + 1, fx.self.hash.data(), 8);
        toPeer += out;
      } else if (std::memcmp(f + 1, fx.self.hash.data(), 8) == 0) {
        ++forwarded;
        toSelf.append(reinterpret_cast<const char*>(f), need);
      } else {
        ++noPeer;  // no such node, or one of another mesh
      }
    } else if (f[0] == FramePing) {
      toSelf.append(kFrameHeaderLen, '\0');
      toSelf[toSelf.size() - kFrameHeaderLen] = static_cast<char>(FramePong);
    }
    pos += need;
  }

  Metrics& m = fx.server->metrics();
  const Counters before = Read(m);

  const int fd = Admit(fx.server->Port(), fx.self, fx.selfToken);
  std::string gotPeer;
  const bool split = cut != 0 && cut < stream.size();
  if (split) {
    WriteAll(fd, stream.data(), cut, "write the first part");
    // Usually lets the relay read the first part on its own.
    gotPeer += Drain<1>({&fx.peer})[0];
    WriteAll(fd, stream.data() + cut, stream.size() - cut, "write the second part");
  } else {
    WriteAll(fd, stream.data(), stream.size(), "write the stream");
  }
  ::shutdown(fd, SHUT_WR);

  // The relay answers as it reads and closes once it sees the end.
  std::string gotSelf;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      fuzz::Fail("the relay kept the connection open after the stream ended");
    if (n < 0) fuzz::Fail("read from the relay", std::strerror(errno));
    if (n == 0) break;
    gotSelf.append(buf, static_cast<size_t>(n));
  }
  // No TIME_WAIT left behind per input: the stream is over on both sides.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);

  auto drained = Drain<2>({&fx.peer, &fx.stranger});
  gotPeer += drained[0];
  const std::string& gotStranger = drained[1];

  fuzz::Check(gotSelf == toSelf, "the sender did not get exactly its pongs and its own frames back");
  fuzz::Check(gotPeer == toPeer, "the peer did not get exactly the frames addressed to it");
  fuzz::Check(gotStranger.empty(), "a frame crossed into another mesh");
  fuzz::Check(fx.server->ClientCount() == 2, "a closed connection stayed registered");

  // Each drain's ping is one more frame: the peer's after the first part,
  // and the peer's and the stranger's at the end.
  const Counters after = Read(m);
  const uint64_t drains = split ? 3 : 2;
  fuzz::Check(after.accepted == before.accepted + 1, "admitted connections off");
  fuzz::Check(after.failures == before.failures, "a handshake failed");
  fuzz::Check(after.frames == before.frames + frames + drains, "frames received off");
  fuzz::Check(after.bytes == before.bytes + bytes + drains * kFrameHeaderLen, "bytes received off");
  fuzz::Check(after.forwarded == before.forwarded + forwarded, "frames forwarded off");
  fuzz::Check(after.noPeer == before.noPeer + noPeer, "frames without a receiver off");
  fuzz::Check(after.slow == before.slow && after.overQuota == before.overQuota, "frames dropped");
  return 0;
}
