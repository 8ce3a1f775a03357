// The metrics endpoint over real loopback sockets: what --metrics-addr
// accepts, and how requests at the edges of its limits are answered.
#include "pkg/relay/metrics_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace korvel::relay {
namespace {

// Opens a blocking TCP connection to the loopback address at port and returns the descriptor, or
// -1 when connect fails.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends req and reads until the server closes the connection.
std::string Exchange(uint16_t port, const std::string& req) {
  int fd = Connect(port);
  if (fd < 0) return "<connect failed>";
  // Loops because send may take only part of the request, which matters for the 1 MiB body case.
  for (size_t off = 0; off < req.size();) {
    // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error
    // return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  // Reads until recv returns 0 or an error, so every case must end with the server closing the
  // connection; the reply is whatever arrived by then.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::unique_ptr<RelayServer> NewRelay() {
  auto s = NewRelayServer("127.0.0.1:0", "metrics test secret");
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

// The first listener holds a real port so the last case can fail with EADDRINUSE; the other cases
// fail on the address text itself, 65536 being one past the largest port.
TEST(MetricsServer, ListenRefusals) {
  auto relay = NewRelay();
  auto taken = MetricsServer::Listen("127.0.0.1:0", MetricsHandler(*relay, ""));
  ASSERT_TRUE(taken) << taken.error().message();
  const std::string inUse = fmt::format("127.0.0.1:{}", (*taken)->Port());
  struct Case {
    std::string addr;
    std::string want;
  } cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address (use host:port, for example 127.0.0.1:9101)"},
      {"localhost:abc", "listen tcp localhost:abc: invalid port \"abc\""},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port \"65536\""},
      {inUse, "listen tcp " + inUse + ": Address already in use"},
  };
  for (const auto& c : cases) {
    auto s = MetricsServer::Listen(c.addr, MetricsHandler(*relay, ""));
    ASSERT_FALSE(s) << c.addr;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(MetricsServer, AnswersAtTheEdgesOfItsLimits) {
  auto relay = NewRelay();
  // The key is "k", so any request without "Bearer k" gets 401.
  auto s = MetricsServer::Listen("127.0.0.1:0", MetricsHandler(*relay, "k"));
  ASSERT_TRUE(s) << s.error().message();
  (*s)->Start();
  const std::string auth = "Authorization: Bearer k\r\n";
  // Exactly 1048576 bytes, the body limit; the next case announces one byte more and sends no body
  // at all, so the 413 comes from the Content-Length alone.
  const std::string mib(1 << 20, 'x');
  struct Case {
    std::string name;
    std::string request;
    std::string head;  // the reply up to the end of its header
    bool body;
  } cases[] = {
      {"HEAD: the header of an empty body",
       "HEAD /metrics.json HTTP/1.1\r\nHost: t\r\n" + auth + "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", false},
      {"refusals carry their headers",
       "GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
       "nosniff\r\nWWW-Authenticate: Bearer\r\nContent-Length: 13\r\nConnection: close\r\n\r\n",
       true},
      {"a body of 1 MiB is read",
       "POST /nothing HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(mib.size()) +
           "\r\nConnection: close\r\n\r\n" + mib,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
       "nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n",
       true},
      {"one byte more is not",
       "POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(mib.size() + 1) + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n", true},
      {"a header over 8 KiB is not read",
       "GET /metrics HTTP/1.1\r\nHost: t\r\nX-Padding: " + std::string(8192, 'p') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", true},
  };
  // Each case checks the reply's start against head, that the header ends, and whether any bytes
  // follow it; for the 401 and 404 cases those bytes must match the Content-Length of 13 and 19
  // given in head.
  for (const auto& c : cases) {
    std::string got = Exchange((*s)->Port(), c.request);
    EXPECT_EQ(got.substr(0, c.head.size()), c.head) << c.name;
    const size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name;
    EXPECT_EQ(end + 4 < got.size(), c.body) << c.name;
  }
  // Shutdown succeeds only if no connection had to be cut within the 5 s limit.
  EXPECT_TRUE((*s)->Shutdown(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace korvel::relay
