#include "pkg/httpserver/httpserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

#include "pkg/exec/pool.h"

namespace korvel::http {
namespace {

int Connect(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  int port = std::stoi(hostport.substr(colon + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Send(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads one response (headers and a Content-Length body) or until EOF;
// waits at most `wait` for each chunk so a stuck server fails the test
// instead of hanging it.
std::string ReadResponse(int fd, std::chrono::seconds wait = std::chrono::seconds(30)) {
  std::string out;
  char buf[8192];
  while (true) {
    auto he = out.find("\r\n\r\n");
    if (he != std::string::npos) {
      auto cl = out.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
      if (out.size() >= he + 4 + len) return out;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count() * 1000)) <= 0) return out + "<timeout>";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out + "<eof>";
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string Get(const std::string& addr, const std::string& path) {
  int fd = Connect(addr);
  if (fd < 0) return "<connect failed>";
  Send(fd, "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string r = ReadResponse(fd);
  ::close(fd);
  return r;
}

Response Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(HTTPServer, BusyPoolAnswers503WhileInlineRoutesStillAnswer) {
  exec::BlockingPool pool({.threads = 1, .maxQueued = 1});
  std::latch release(1);
  std::atomic<int> slowStarted{0};
  Server s(
      [&](const Request& r) {
        if (r.target == "/slow") {
          slowStarted.fetch_add(1);
          release.wait();
          return Text(200, "slow done");
        }
        return Text(200, "fast");
      },
      nullptr);
  s.SetOffload(&pool, [](const Request& r) { return r.target == "/healthz"; });
  auto addr = s.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  s.Start();

  // One slow request occupies the pool's thread, a second fills its queue.
  int a = Connect(*addr), b = Connect(*addr);
  Send(a, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  while (slowStarted.load() == 0) std::this_thread::yield();
  Send(b, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  while (pool.stats().queued == 0) std::this_thread::yield();

  EXPECT_NE(Get(*addr, "/healthz").find("200 OK"), std::string::npos);
  std::string refused = Get(*addr, "/other");
  EXPECT_NE(refused.find("503 Service Unavailable"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos) << refused;
  EXPECT_EQ(s.counters().requestsRefused, 1u);

  release.count_down();
  EXPECT_NE(ReadResponse(a).find("slow done"), std::string::npos);
  EXPECT_NE(ReadResponse(b).find("slow done"), std::string::npos);
  // The connections stay usable after an offloaded request.
  Send(a, "GET /again HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_NE(ReadResponse(a).find("fast"), std::string::npos);
  ::close(a);
  ::close(b);
  s.Close();
}

TEST(HTTPServer, CloseWaitsForHandlersStillOnThePool) {
  exec::BlockingPool pool({.threads = 2, .maxQueued = 8});
  std::latch entered(1), release(1);
  std::atomic<bool> finished{false};
  auto s = std::make_unique<Server>(
      [&](const Request&) {
        entered.count_down();
        release.wait();
        finished = true;
        return Text(200, "late");
      },
      nullptr);
  s->SetOffload(&pool, nullptr);
  auto addr = s->Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  s->Start();
  int fd = Connect(*addr);
  Send(fd, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.wait();
  std::thread closer([&] { s.reset(); });
  release.count_down();
  closer.join();
  EXPECT_TRUE(finished.load());
  ::close(fd);
}

TEST(HTTPServer, ShutdownFinishesTheRequestInProgressAndAcceptsNoMore) {
  std::latch entered(1), release(1);
  Server s(
      [&](const Request& r) {
        if (r.target == "/slow") {
          entered.count_down();
          release.wait();
          return Text(200, "slow done");
        }
        return Text(200, "ok");
      },
      nullptr);
  auto addr = s.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  s.Start();
  // A kept-alive connection waiting for its next request is not a request
  // in progress: it must not hold the shutdown for the whole limit.
  int idle = Connect(*addr);
  Send(idle, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_NE(ReadResponse(idle).find("200 OK"), std::string::npos);
  int slow = Connect(*addr);
  Send(slow, "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.wait();

  std::atomic<bool> returned{false};
  bool finished = false;
  std::thread closer([&] {
    finished = s.Shutdown(std::chrono::seconds(60));
    returned = true;
  });
  // The listener closes while the slow request still runs.
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    int fd = Connect(*addr);
    refused = fd < 0;
    if (fd >= 0) {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(returned.load());

  release.count_down();
  EXPECT_NE(ReadResponse(slow).find("slow done"), std::string::npos);
  closer.join();
  EXPECT_TRUE(finished);
  ::close(idle);
  ::close(slow);
}

TEST(HTTPServer, ShutdownCutsWhatIsStillUnansweredAtTheLimit) {
  // Far more than loopback buffers hold: a client that reads nothing keeps
  // the reply from ever being written in full.
  const std::string big(32 << 20, 'x');
  auto s = std::make_unique<Server>([&](const Request&) { return Text(200, big); }, nullptr);
  auto addr = s->Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  s->Start();
  int fd = Connect(*addr);
  Send(fd, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  // The reply has begun, so the request is in progress.
  char head[12];
  ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
  EXPECT_EQ(std::string(head, sizeof head), "HTTP/1.1 200");

  EXPECT_FALSE(s->Shutdown(std::chrono::milliseconds(100)));
  s.reset();
  // The connection ends before the reply is complete.
  size_t got = sizeof head;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
  EXPECT_LT(got, big.size());
  ::close(fd);

  // Never started: nothing to wait for.
  Server idle([](const Request&) { return Text(200, "ok"); }, nullptr);
  ASSERT_TRUE(idle.Listen("127.0.0.1:0"));
  EXPECT_TRUE(idle.Shutdown(std::chrono::milliseconds(0)));
}

TEST(HTTPServer, LaterRequestsOnAKeptAliveConnectionGetTheHeaderDeadline) {
  Limits lim;
  lim.readHeader = std::chrono::seconds(1);
  Server s([](const Request&) { return Text(200, "ok"); }, nullptr, 2, lim);
  auto addr = s.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  s.Start();
  int fd = Connect(*addr);
  Send(fd, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_NE(ReadResponse(fd).find("200 OK"), std::string::npos);
  // Start a second header and never finish it: the connection must be cut
  // by the header deadline, not kept for the 120 s idle limit.
  Send(fd, "GET / HTTP/1.1\r\nHost: t\r\n");
  EXPECT_EQ(ReadResponse(fd, std::chrono::seconds(60)), "<eof>");
  ::close(fd);
  s.Close();
}

TEST(HTTPServer, BodyLimitAnswers413AndTheLimitItselfPasses) {
  Limits lim;
  lim.maxBody = 1000;
  Server s([](const Request& r) { return Text(200, "got " + std::to_string(r.body.size())); }, nullptr, 2, lim);
  auto addr = s.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  s.Start();
  struct Case {
    size_t size;
    bool chunked;
    std::string want;
  } cases[] = {{1000, false, "got 1000"}, {1001, false, "413"}, {1001, true, "413"}, {5u << 20, false, "413"}};
  for (const auto& c : cases) {
    int fd = Connect(*addr);
    std::string body(c.size, 'x');
    if (c.chunked) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx", c.size);
      Send(fd, "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(hex) + "\r\n" + body +
                   "\r\n0\r\n\r\n");
    } else {
      // The refusal comes from the header alone: a large body is not read.
      Send(fd, "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n" +
                   (c.size <= 2000 ? body : std::string()));
    }
    EXPECT_NE(ReadResponse(fd).find(c.want), std::string::npos) << c.size << (c.chunked ? " chunked" : "");
    ::close(fd);
  }
  s.Close();
}

TEST(HTTPServer, ConnectionsOverTheCapAreClosedAtOnceAndCounted) {
  Limits lim;
  lim.maxConnections = 2;
  Server s([](const Request&) { return Text(200, "ok"); }, nullptr, 2, lim);
  auto addr = s.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  s.Start();
  int held[2];
  for (int& fd : held) {
    fd = Connect(*addr);
    Send(fd, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_NE(ReadResponse(fd).find("200 OK"), std::string::npos);
  }
  int extra = Connect(*addr);
  Send(extra, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(ReadResponse(extra), "<eof>");
  EXPECT_EQ(s.counters().connectionsRefused, 1u);
  ::close(extra);
  ::close(held[0]);
  // Once one closes, a new client is served again.
  std::string r;
  for (int i = 0; i < 200 && r.find("200 OK") == std::string::npos; ++i) {
    r = Get(*addr, "/");
    if (r.find("200 OK") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(r.find("200 OK"), std::string::npos);
  ::close(held[1]);
  s.Close();
}

// Present when UBSan's runtime is linked in (the sanitizer builds).
extern "C" [[gnu::weak]] void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*);

TEST(HTTPServer, AtTheDescriptorLimitClientsAreRefusedAtOnceWithoutSpinning) {
  // UBSan cannot run at the descriptor limit: its vptr check probes an
  // object's memory through a pipe, and its runtime reads its options and
  // suppressions from files only when it first reports, so with no
  // descriptor free it reports valid objects as having an "invalid vptr".
  // The ordinary build runs this test.
  if (__ubsan_handle_dynamic_type_cache_miss != nullptr)
    GTEST_SKIP() << "UBSan's runtime needs free descriptors; this test runs in the build without sanitizers";
  Limits lim;
  lim.readHeader = std::chrono::seconds(120);  // the held connections stay open throughout
  Server s([](const Request&) { return Text(200, "ok"); }, nullptr, 2, lim);
  auto addr = s.Listen("127.0.0.1:0");
  ASSERT_TRUE(addr);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Leave this process only a few free descriptors; the clients live in a
  // child process, so only the server's side of each connection counts here.
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  // The limit bounds descriptor numbers, so holes below the highest one
  // would be free slots too: fill them for the duration of the test.
  std::vector<int> fillers;
  for (int fd = 0; fd < highest; ++fd)
    if (::fcntl(fd, F_GETFD) == -1) fillers.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 4);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    // Dies with the test process: a child left behind (the test aborted by
    // a failed check or a sanitizer) would hold the test's output open and
    // keep ctest waiting until its time-out.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(1);
    ::close(pipefd[0]);
    // Counts the connections the server closed without a word.
    int closed = 0;
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) fds.push_back(Connect(*addr));
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) > 0) {
        char b;
        if (::recv(fd, &b, 1, 0) == 0) ++closed;
      }
    }
    (void)!::write(pipefd[1], &closed, sizeof closed);
    ::pause();
    _exit(0);
  }
  // With the write end closed here, a child that dies early ends the read
  // below instead of blocking it.
  ::close(pipefd[1]);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // However the checks below end, the descriptors come back and the child
  // goes, so that the remaining tests and the sanitizers' exit checks have
  // descriptors again.
  bool restored = false;
  auto restore = [&] {
    if (restored) return;
    restored = true;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::setrlimit(RLIMIT_NOFILE, &old);
    for (int fd : fillers) ::close(fd);
    ::close(pipefd[0]);
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{restore};
  s.Start();
  // The few that fit are held open (idle, within their header deadline);
  // all the others must be closed promptly rather than wait in the backlog.
  int closed = 0;
  ASSERT_EQ(::read(pipefd[0], &closed, sizeof closed), static_cast<ssize_t>(sizeof closed));
  auto c = s.counters();
  EXPECT_GE(closed, 30);
  EXPECT_EQ(c.connectionsRefused, static_cast<uint64_t>(closed));
  // Each refusal is one failed accept, not a busy loop of them.
  EXPECT_LT(c.acceptBackoffs, 200u);
  restore();
  // Descriptors back: the listener serves again without a restart.
  std::string r;
  for (int i = 0; i < 300 && r.find("200 OK") == std::string::npos; ++i) {
    r = Get(*addr, "/");
    if (r.find("200 OK") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(r.find("200 OK"), std::string::npos);
  s.Close();
}

}  // namespace
}  // namespace korvel::http
