/*
 * Tests the STUN Binding responder at two levels. Answer is called directly with hand-built
 * requests and sender addresses to check exact response bytes and which datagrams are refused. The
 * Live fixture runs a real STUNServer on a thread and trades UDP datagrams with it over loopback.
 * Each Live test must call Start first, since port_ comes from WaitReady, and TearDown stops and
 * joins the server and expects Serve to succeed.
 */
#include "pkg/stun/stun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace korvel::stun {
namespace {

// Fills a header of at least 20 bytes with 0xAB, then writes the type, the length field (the bytes
// past 20, so Request(48) claims 28), the cookie and a transaction ID of 1..12, and trims to len.
// Request(19) is therefore a header missing its last ID byte.
std::vector<uint8_t> Request(size_t len = 20, uint16_t type = 0x0001, uint32_t cookie = kMagicCookie) {
  std::vector<uint8_t> r(std::max<size_t>(len, 20), 0xAB);
  r[0] = type >> 8;
  r[1] = type & 0xFF;
  r[2] = 0;
  r[3] = static_cast<uint8_t>(len > 20 ? len - 20 : 0);
  r[4] = cookie >> 24;
  r[5] = (cookie >> 16) & 0xFF;
  r[6] = (cookie >> 8) & 0xFF;
  r[7] = cookie & 0xFF;
  for (int i = 0; i < 12; ++i) r[8 + i] = static_cast<uint8_t>(i + 1);
  r.resize(len);  // a short datagram is the first len bytes of a request
  return r;
}

sockaddr_storage V4(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, ip, &a->sin_addr);
  return ss;
}

sockaddr_storage V6(const char* ip, uint16_t port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &a->sin6_addr);
  return ss;
}

TEST(Answer, XorMappedAddressBytes) {
  auto req = Request();
  uint8_t out[kResponseSize];
  ASSERT_TRUE(Answer(req.data(), req.size(), V4("192.0.2.1", 40000), out));
  const uint8_t want[] = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42, 1,    2,    3,    4,    5,    6,    7,   8, 9,
                          10,   11,   12,   0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xBD, 0x52, 0xE1, 0x12, 0xA6, 0x43};
  EXPECT_EQ(std::memcmp(out, want, kResponseSize), 0);
  uint8_t mapped[kResponseSize];
  // An IPv4-mapped IPv6 sender must get the same response, byte for byte, as the plain IPv4
  // sender.
  ASSERT_TRUE(Answer(req.data(), req.size(), V6("::ffff:192.0.2.1", 40000), mapped));
  EXPECT_EQ(std::memcmp(out, mapped, kResponseSize), 0);
}

TEST(Answer, RefusedDatagrams) {
  uint8_t out[kResponseSize];
  struct Case {
    const char* what;
    std::vector<uint8_t> req;
    sockaddr_storage from;
  } cases[] = {
      {"19 bytes", Request(19), V4("192.0.2.1", 1)},
      {"not a binding request", Request(20, 0x0101), V4("192.0.2.1", 1)},
      {"no magic cookie", Request(20, 0x0001, 0), V4("192.0.2.1", 1)},
      {"real IPv6 sender", Request(), V6("2001:db8::1", 1)},
  };
  for (auto& c : cases) EXPECT_FALSE(Answer(c.req.data(), c.req.size(), c.from, out)) << c.what;
  auto withAttrs = Request(48);
  EXPECT_TRUE(Answer(withAttrs.data(), withAttrs.size(), V4("192.0.2.1", 1), out));
}

class Live : public ::testing::Test {
 protected:
  void Start(const std::string& addr) {
    server_ = std::make_unique<STUNServer>(addr);
    thread_ = std::thread([this] { result_ = server_->Serve(stop_.get_token()); });
    auto bound = server_->WaitReady();
    ASSERT_TRUE(bound);
    // The port is taken after the last colon, so a bracketed host such as "[::]:5000" still yields
    // 5000.
    port_ = static_cast<uint16_t>(std::stoi(bound->substr(bound->rfind(':') + 1)));
  }
  void TearDown() override {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(result_) << "cancelling returns no error";
  }
  // Sends from a fresh socket of the family and returns what came back.
  std::vector<uint8_t> Exchange(int family, const char* to, const std::vector<uint8_t>& req, uint16_t* srcPort) {
    int fd = socket(family, SOCK_DGRAM, 0);
    sockaddr_storage dst = family == AF_INET ? V4(to, port_) : V6(to, port_);
    sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&dst),
           family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    sockaddr_storage me{};
    socklen_t ml = sizeof me;
    // sendto gave the socket an ephemeral port implicitly, and getsockname reads it back. sin_port
    // sits at the same offset in sockaddr_in and sockaddr_in6.
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &ml);
    *srcPort = ntohs(reinterpret_cast<sockaddr_in*>(&me)->sin_port);
    pollfd p{fd, POLLIN, 0};
    std::vector<uint8_t> out;
    // Waits at most 300 ms. A refused datagram gets no reply, so an empty vector means nothing
    // came back.
    if (poll(&p, 1, 300) == 1) {
      out.resize(2048);
      ssize_t n = recv(fd, out.data(), out.size(), 0);
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    return out;
  }
  std::stop_source stop_;
  std::unique_ptr<STUNServer> server_;
  std::thread thread_;
  Status result_;
  uint16_t port_ = 0;
};

TEST_F(Live, DualStackAnswersIPv4OnlyAndTruncatesLongDatagrams) {
  Start(":0");
  uint16_t src = 0;
  auto r = Exchange(AF_INET, "127.0.0.1", Request(), &src);
  ASSERT_EQ(r.size(), kResponseSize);
  EXPECT_EQ(((r[26] << 8) | r[27]) ^ 0x2112, src);
  EXPECT_EQ(r[28] ^ 0x21, 127);
  EXPECT_EQ(r[31] ^ 0x42, 1);
  EXPECT_EQ(Exchange(AF_INET, "127.0.0.1", Request(1500), &src).size(), kResponseSize);
  EXPECT_TRUE(Exchange(AF_INET, "127.0.0.1", Request(19), &src).empty());
  // Per ResolveUDP, the empty host also binds IPv6, so the datagram reaches a listening socket and
  // the empty result is the refusal.
  EXPECT_TRUE(Exchange(AF_INET6, "::1", Request(), &src).empty()) << "a real IPv6 sender gets no answer";
}

TEST_F(Live, BindFailureIsReported) {
  Start("127.0.0.1:0");
  // A second server on a port the fixture already holds must fail inside Serve with the bind error
  // text, and WaitReady must then return nullopt instead of blocking.
  STUNServer other("127.0.0.1:" + std::to_string(port_));
  std::stop_source c;
  auto st = other.Serve(c.get_token());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("address already in use"), std::string::npos) << st.error().message();
  EXPECT_FALSE(other.WaitReady());
}

}  // namespace
}  // namespace korvel::stun
