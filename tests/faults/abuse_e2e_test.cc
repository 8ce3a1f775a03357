// Abuse of the listeners: slow headers, ten thousand idle connections,
// oversized headers and bodies, floods of half-open TLS handshakes and of
// relay handshakes from one address. Each test measures a normal /healthz
// and a normal registration (or relay join) without the attack and during
// it, in the same run, and the server's peak memory; it checks that nothing
// crashes, that other clients are answered within the listeners' documented
// limits, and that the server is whole afterwards. No duration is a verdict.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <thread>

#include "pkg/relay/protocol.h"
#include "tests/faults/faults.h"
#include "tests/relay/harness.h"

namespace korvel::e2e::faults {
namespace {

const std::string kAdminKey(40, 'b');

// A connected loopback socket (from source when given), or -1.
int Dial(int port, const std::string& source = "") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &s.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed fd (reads end of file or an error).
bool ClosedByPeer(int fd) {
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void RaiseOwnDescriptorLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// The server of one abuse test, with a key to register devices, and the
// yardstick: a normal health check and a normal registration, timed.
class Abused : public ::testing::Test {
 protected:
  void Start(bool tls) {
    RaiseOwnDescriptorLimit();
    std::vector<std::string> flags = {"--admin-key=" + kAdminKey, "--register-burst=1000000",
                                      "--register-rate=1000000"};
    if (!tls) flags.push_back("--http-plain");
    tls_ = tls;
    server_ = std::make_unique<Server>(dir_.path, flags);
    ASSERT_TRUE(server_->Ready()) << server_->proc->Stderr();
    control_ = std::make_unique<Control>(*server_, kAdminKey);
    ASSERT_TRUE(control_->CreateKey("abuse", &authKey_).ok());
  }
  struct Yardstick {
    Latencies healthz, registration;
  };
  // Times rounds of one /healthz and one registration, each on a fresh
  // connection like a new client's.
  void Measure(Yardstick& y, int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
      auto t = Clock::now();
      Reply r = Request(server_->http, tls_, "GET", "/healthz", {}, "", 10s);
      r.status == 200 ? y.healthz.Add(MsSince(t)) : y.healthz.Fail();
      t = Clock::now();
      v1::RegisterNodeResponse reg;
      control_->Register(RandomNodeKey(), authKey_, &reg).ok() ? y.registration.Add(MsSince(t)) : y.registration.Fail();
    }
  }
  void Report(const std::string& attack, Yardstick& without, Yardstick& during) {
    std::printf("[abuse] %s\n", attack.c_str());
    std::printf("[abuse]   /healthz      without: %s\n", without.healthz.Summary().c_str());
    std::printf("[abuse]   /healthz      during:  %s\n", during.healthz.Summary().c_str());
    std::printf("[abuse]   registration  without: %s\n", without.registration.Summary().c_str());
    std::printf("[abuse]   registration  during:  %s\n", during.registration.Summary().c_str());
    std::printf("[abuse]   server peak RSS %ld kB, %ld threads, %ld descriptors now\n",
                ProcStatus(server_->proc->pid(), "VmHWM"), ProcStatus(server_->proc->pid(), "Threads"),
                OpenDescriptors(server_->proc->pid()));
  }
  // The server is alive and whole after the attack.
  void ExpectHealthyAfter() {
    bool ok = false;
    for (int i = 0; i < 300 && !ok; ++i) {
      ok = Request(server_->http, tls_, "GET", "/healthz", {}, "", 5s).status == 200;
      if (!ok) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(ok) << "answers /healthz again after the attack";
    v1::RegisterNodeResponse reg;
    EXPECT_TRUE(control_->Register(RandomNodeKey(), authKey_, &reg).ok());
    server_->proc->Signal(SIGTERM);
    EXPECT_EQ(server_->proc->Wait(60s), 0) << "stops cleanly after the attack";
  }

  TempDir dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Control> control_;
  std::string authKey_;
  bool tls_ = false;
};

TEST_F(Abused, HeadersSentAByteAtATimeAreCutOffAtTheHeaderDeadline) {
  Start(false);
  Yardstick without, during;
  Measure(without);
  constexpr int kSlow = 200;
  std::vector<int> fds;
  for (int i = 0; i < kSlow; ++i) fds.push_back(Dial(server_->http));
  std::atomic<bool> stop{false};
  std::atomic<int> cutOff{0};
  std::vector<double> cutAfter;
  std::thread drip([&] {
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    auto start = Clock::now();
    std::vector<bool> closed(fds.size());
    for (size_t byte = 0; !stop && MsSince(start) < 30000; ++byte) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (closed[i] || fds[i] < 0) continue;
        char c = byte < head.size() ? head[byte] : 'x';
        if (send(fds[i], &c, 1, MSG_NOSIGNAL) != 1 || ClosedByPeer(fds[i])) {
          closed[i] = true;
          ++cutOff;
          cutAfter.push_back(MsSince(start));
        }
      }
      if (cutOff == static_cast<int>(fds.size())) break;
      std::this_thread::sleep_for(250ms);
    }
  });
  std::this_thread::sleep_for(1s);
  Measure(during);
  drip.join();
  stop = true;
  Report(std::to_string(kSlow) + " clients sending headers one byte every 250 ms", without, during);
  std::sort(cutAfter.begin(), cutAfter.end());
  std::printf("[abuse]   %d of %d slow clients cut off, the first after %.0f ms, the last after %.0f ms\n",
              cutOff.load(), kSlow, cutAfter.empty() ? 0.0 : cutAfter.front(),
              cutAfter.empty() ? 0.0 : cutAfter.back());
  EXPECT_EQ(cutOff.load(), kSlow) << "every slow header is cut off at the header deadline";
  EXPECT_EQ(during.healthz.failures, 0);
  EXPECT_EQ(during.registration.failures, 0);
  for (int fd : fds)
    if (fd >= 0) close(fd);
  ExpectHealthyAfter();
}

TEST_F(Abused, TenThousandIdleConnections) {
  Start(false);
  Yardstick without, during;
  Measure(without);
  long rssBefore = ProcStatus(server_->proc->pid(), "VmHWM");
  constexpr int kIdle = 10000;
  std::vector<int> fds;
  int refused = 0;
  for (int i = 0; i < kIdle; ++i) {
    // Spread over source addresses: one address has only so many ports.
    int fd = Dial(server_->http, "127.0.3." + std::to_string(1 + i % 200));
    if (fd < 0) ++refused;
    fds.push_back(fd);
  }
  // Those beyond the listener's 4,096 are closed as soon as they are accepted.
  int closedAtOnce = 0;
  for (auto start = Clock::now(); MsSince(start) < 30000; std::this_thread::sleep_for(200ms)) {
    closedAtOnce = 0;
    for (int fd : fds)
      if (fd >= 0 && ClosedByPeer(fd)) ++closedAtOnce;
    if (closedAtOnce + refused >= kIdle - 4096) break;
  }
  Measure(during);
  Report(std::to_string(kIdle) + " idle HTTP connections", without, during);
  std::printf(
      "[abuse]   %d connects failed, %d closed at once by the server (the listener keeps 4,096 open); peak "
      "RSS %ld kB before, %ld kB with them\n",
      refused, closedAtOnce, rssBefore, ProcStatus(server_->proc->pid(), "VmHWM"));
  EXPECT_GE(closedAtOnce + refused, kIdle - 4096);
  // The gRPC listener is another: registrations go on meanwhile.
  EXPECT_EQ(during.registration.failures, 0);
  for (int fd : fds)
    if (fd >= 0) close(fd);
  ExpectHealthyAfter();
}

TEST_F(Abused, OversizedHeadersAndBodiesAreRefusedWithoutBeingKept) {
  Start(false);
  Yardstick without, during;
  Measure(without);
  long rssBefore = ProcStatus(server_->proc->pid(), "VmHWM");
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::string, int> answers;
  auto note = [&](const std::string& what, int status) {
    std::lock_guard l(mu);
    ++answers[what + " -> " + std::to_string(status)];
  };
  std::vector<std::thread> attackers;
  attackers.emplace_back([&] {
    const std::string huge(1 << 20, 'h');
    while (!stop) {
      Reply r = Request(server_->http, false, "GET", "/healthz", {"X-Huge: " + huge}, "", 10s);
      note("1 MiB header", r.status);
    }
  });
  attackers.emplace_back([&] {
    const std::string body(4 << 20, '{');
    while (!stop) {
      Reply r = Request(server_->http, false, "POST", "/api/v1/auth/preauth-keys",
                        {"Authorization: Bearer " + kAdminKey, "Content-Type: application/json"}, body, 10s);
      note("4 MiB body", r.status);
    }
  });
  attackers.emplace_back([&] {
    // A length far beyond the limit, announced and never sent.
    while (!stop) {
      Reply r = Request(server_->http, false, "POST", "/api/v1/auth/preauth-keys",
                        {"Authorization: Bearer " + kAdminKey, "Content-Length: 10000000000"}, "", 10s);
      note("10 GB announced body", r.status);
    }
  });
  std::this_thread::sleep_for(500ms);
  Measure(during);
  stop = true;
  for (auto& t : attackers) t.join();
  Report("1 MiB headers, 4 MiB bodies and a 10 GB announced body, three clients in a loop", without, during);
  std::printf("[abuse]   peak RSS %ld kB before the attack\n", rssBefore);
  for (auto& [what, n] : answers) {
    std::printf("[abuse]   %d x %s\n", n, what.c_str());
    EXPECT_TRUE(what.ends_with("-> 431") || what.ends_with("-> 413") || what.ends_with("-> 400") ||
                what.ends_with("-> 0"))
        << what;
  }
  EXPECT_EQ(during.healthz.failures, 0);
  EXPECT_EQ(during.registration.failures, 0);
  ExpectHealthyAfter();
}

TEST_F(Abused, HalfOpenTLSHandshakesOnTheGRPCAndHTTPSPorts) {
  Start(true);
  Yardstick without, during;
  Measure(without);
  // Half a ClientHello: a record header that promises more than comes.
  const unsigned char partial[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  constexpr int kPerPort = 1500;
  std::vector<int> fds;
  int failed = 0;
  for (int port : {server_->grpc, server_->http}) {
    for (int i = 0; i < kPerPort; ++i) {
      int fd = Dial(port, "127.0.4." + std::to_string(1 + i % 200));
      if (fd < 0) {
        ++failed;
        continue;
      }
      if (i % 2 == 0) (void)!send(fd, partial, sizeof partial, MSG_NOSIGNAL);  // the rest say nothing at all
      fds.push_back(fd);
    }
  }
  std::this_thread::sleep_for(500ms);
  Measure(during);
  Report(std::to_string(2 * kPerPort) + " half-open TLS handshakes on the gRPC and HTTPS ports", without, during);
  // Neither listener keeps an unfinished handshake for long: the HTTPS one
  // gives it the header deadline, the gRPC one its handshake deadline.
  auto attackEnded = Clock::now();
  size_t closed = 0;
  long rssHeld = ProcStatus(server_->proc->pid(), "VmRSS");
  while (closed < fds.size() && MsSince(attackEnded) < 60000) {
    std::this_thread::sleep_for(250ms);
    closed = 0;
    for (int fd : fds)
      if (ClosedByPeer(fd)) ++closed;
  }
  std::printf(
      "[abuse]   %d connects failed; RSS %ld kB while held; %zu of %zu closed by the server within %.1f s, "
      "RSS %ld kB after\n",
      failed, rssHeld, closed, fds.size(), MsSince(attackEnded) / 1000, ProcStatus(server_->proc->pid(), "VmRSS"));
  EXPECT_EQ(closed, fds.size()) << "half-open handshakes are dropped at the handshake deadline";
  EXPECT_EQ(during.healthz.failures, 0);
  EXPECT_EQ(during.registration.failures, 0);
  for (int fd : fds) close(fd);
  ExpectHealthyAfter();
}

TEST(RelayAbuse, HandshakeFloodFromOneAddressLeavesOthersServed) {
  RaiseOwnDescriptorLimit();
  auto relay = relay::e2e::RelayProcess::Start();
  ASSERT_TRUE(relay) << relay.error().message();
  auto joinTimes = [&](Latencies& l, int n) {
    for (int i = 0; i < n; ++i) {
      auto id = relay::NewNodeIdentity();
      ASSERT_TRUE(id);
      auto t = Clock::now();
      auto c = (*relay)->Join(*id, "others");
      c ? l.Add(MsSince(t)) : l.Fail();
    }
  };
  Latencies without, during;
  joinTimes(without, 20);
  auto id = relay::NewNodeIdentity();
  ASSERT_TRUE(id);
  std::string hello;
  {
    auto h = relay::EncodeHello(id->keyText, relay::e2e::Mint(*id, "flood"));
    hello.assign(reinterpret_cast<const char*>(h.data()), h.size());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> attempts{0};
  std::vector<int> held;
  std::mutex mu;
  std::thread flood([&] {
    while (!stop) {
      int fd = Dial((*relay)->port(), "127.0.9.9");
      if (fd < 0) continue;
      ++attempts;
      // Every other one sends half a hello and waits; the rest a whole one.
      (void)!send(fd, hello.data(), attempts % 2 ? hello.size() / 2 : hello.size(), MSG_NOSIGNAL);
      std::lock_guard l(mu);
      held.push_back(fd);
      if (held.size() > 3000) {
        close(held.front());
        held.erase(held.begin());
      }
    }
  });
  std::this_thread::sleep_for(1s);
  joinTimes(during, 20);
  stop = true;
  flood.join();
  std::printf("[abuse] relay: %d handshakes from 127.0.9.9 in a loop, at most 3,000 held open\n", attempts.load());
  std::printf("[abuse]   join + first pong from other addresses without: %s\n", without.Summary().c_str());
  std::printf("[abuse]   join + first pong from other addresses during:  %s\n", during.Summary().c_str());
  std::printf("[abuse]   relay peak RSS %ld kB, %ld threads\n", ProcStatus((*relay)->pid(), "VmHWM"),
              ProcStatus((*relay)->pid(), "Threads"));
  EXPECT_EQ(during.failures, 0);
  for (int fd : held) close(fd);
  EXPECT_EQ((*relay)->Stop(), 0) << (*relay)->Log().substr(0, 4000);
}

}  // namespace
}  // namespace korvel::e2e::faults
