/*
 * Runs a minimal STUN binding responder over UDP. Serve resolves and binds the address, stores the
 * bound address and signals readiness through a one-shot promise that WaitReady waits on. It then
 * reads requests in batches, passes each to Answer and sends the replies back in batches until the
 * stop token fires. mu_ guards conn_ and bound_, and an eventfd shared with the stop callback
 * wakes the loop out of poll.
 */
#include "pkg/stun/stun.h"

#include "pkg/netaddr/netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "pkg/base/strings.h"

namespace korvel::stun {

bool Answer(const uint8_t* req, size_t len, const sockaddr_storage& from, uint8_t out[kResponseSize]) {
  // A request needs the 20-byte header, type 0x0001 (binding request) and the magic cookie in
  // bytes 4 to 7; anything else gets no reply.
  if (len < 20) return false;
  if (req[0] != 0x00 || req[1] != 0x01) return false;
  uint32_t cookie = static_cast<uint32_t>(req[4]) << 24 | static_cast<uint32_t>(req[5]) << 16 |
                    static_cast<uint32_t>(req[6]) << 8 | req[7];
  if (cookie != kMagicCookie) return false;
  uint8_t ip[4];
  uint16_t port;
  if (from.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
    std::memcpy(ip, &a->sin_addr, 4);
    port = ntohs(a->sin_port);
  } else if (from.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
    // Only IPv4 peers are answered, whether direct or arriving as v4-mapped addresses on the
    // dual-stack socket.
    if (!IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return false;
    std::memcpy(ip, a->sin6_addr.s6_addr + 12, 4);
    port = ntohs(a->sin6_port);
  } else {
    return false;
  }
  // The reply is 32 bytes: a binding success header (type 0x0101, length 12, cookie, the request's
  // 12-byte transaction id) and one XOR-MAPPED-ADDRESS attribute (type 0x0020, length 8, family
  // 0x01).
  out[0] = 0x01;
  out[1] = 0x01;
  out[2] = 0x00;
  out[3] = 12;
  out[4] = 0x21;
  out[5] = 0x12;
  out[6] = 0xA4;
  out[7] = 0x42;
  std::memcpy(out + 8, req + 8, 12);
  out[20] = 0x00;
  out[21] = 0x20;
  out[22] = 0x00;
  out[23] = 8;
  out[24] = 0;
  out[25] = 0x01;
  uint16_t xport = port ^ 0x2112;
  out[26] = static_cast<uint8_t>(xport >> 8);
  out[27] = static_cast<uint8_t>(xport);
  out[28] = ip[0] ^ 0x21;
  out[29] = ip[1] ^ 0x12;
  out[30] = ip[2] ^ 0xA4;
  out[31] = ip[3] ^ 0x42;
  return true;
}

Result<sockaddr_storage> ResolveUDP(const std::string& addr, socklen_t& len) {
  auto hp = netaddr::SplitListenAddress(addr);
  if (!hp) return Fail(hp.error());
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  addrinfo hints{};
  // An empty host asks for the IPv6 wildcard, which Serve then makes dual stack; an empty port
  // becomes "0", an ephemeral port.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", host.empty() ? port : host, gai_strerror(rc)));
  sockaddr_storage ss{};
  // Only the first result is used; len tells the caller how much of ss is valid for bind.
  std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  freeaddrinfo(res);
  return ss;
}

STUNServer::STUNServer(std::string addr) : addr_(std::move(addr)), readyF_(ready_.get_future().share()) {}

std::optional<std::string> STUNServer::WaitReady() {
  // Blocks until Serve has either bound (true) or failed (false); after a failure there is no
  // address.
  if (!readyF_.get()) return std::nullopt;
  std::shared_lock lock(mu_);
  return bound_;
}

namespace {
std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
}
}  // namespace

Status STUNServer::Serve(std::stop_token stop) {
  // Readiness is set at most once; each failure before binding reports false so WaitReady does not
  // block forever.
  auto failReady = [&] { std::call_once(once_, [&] { ready_.set_value(false); }); };
  socklen_t len = 0;
  auto sa = ResolveUDP(addr_, len);
  if (!sa) {
    failReady();
    return Fail(Error::Wrap("listen udp " + addr_, sa.error()));
  }
  int fd = ::socket(sa->ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    failReady();
    return Fail(fmt::format("listen udp {}: socket: {}", addr_, ErrnoText(errno)));
  }
  if (sa->ss_family == AF_INET6) {
    int zero = 0;  // dual stack: IPv4 clients arrive as mapped addresses
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*sa), len) != 0) {
    int e = errno;
    ::close(fd);
    failReady();
    return Fail(fmt::format("listen udp {}: bind: {}", addr_, ErrnoText(e)));
  }
  // Reads the address actually bound, which carries the port chosen when port 0 was asked for.
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
  // The wake-up descriptor is shared with the stop callback, which may still
  // be about to write when this loop has already seen the stop and returned:
  // whoever finishes last closes it, so the write can never land on a closed
  // or reused descriptor. (The callback is also unregistered, waiting for a
  // running call, before the descriptor can go.)
  struct WakeFd {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~WakeFd() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto wakeFd = std::make_shared<WakeFd>();
  int wake = wakeFd->fd;
  {
    std::unique_lock lock(mu_);
    conn_ = fd;
    bound_ = AddrText(local);
  }
  // Set only after bound_ is stored, so WaitReady returns the final address.
  std::call_once(once_, [&] { ready_.set_value(true); });
  std::stop_callback wakeOnStop(stop, [wakeFd] {
    uint64_t one = 1;
    (void)!::write(wakeFd->fd, &one, sizeof one);
  });

  // Datagrams are read and answered in batches: one system call moves up to
  // kBatch requests and one moves their answers.
  constexpr int kBatch = 64;
  static thread_local uint8_t bufs[kBatch][1024];
  uint8_t outs[kBatch][kResponseSize];
  sockaddr_storage from[kBatch];
  iovec iov[kBatch], oiov[kBatch];
  mmsghdr msgs[kBatch], replies[kBatch];
  while (!stop.stop_requested()) {
    for (int i = 0; i < kBatch; ++i) {
      // Headers and name lengths are rebuilt every round because recvmmsg overwrites them.
      iov[i] = {bufs[i], sizeof bufs[i]};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int n = ::recvmmsg(fd, msgs, kBatch, 0, nullptr);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // Errors such as ICMP-reported unreachable peers are not ours to
        // fix; keep serving.
        continue;
      }
      // With nothing to read, sleep until data arrives or the stop callback writes the eventfd.
      // The eventfd is not drained, so after a stop poll returns at once and the loop condition
      // ends the loop.
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      ::poll(p, 2, -1);
      continue;
    }
    int m = 0;
    for (int i = 0; i < n; ++i) {
      // Replies are packed into the first m slots, each addressed to its sender with the name
      // length recvmmsg reported.
      if (!Answer(bufs[i], msgs[i].msg_len, from[i], outs[m])) continue;
      oiov[m] = {outs[m], kResponseSize};
      replies[m] = {};
      replies[m].msg_hdr.msg_iov = &oiov[m];
      replies[m].msg_hdr.msg_iovlen = 1;
      replies[m].msg_hdr.msg_name = &from[i];
      replies[m].msg_hdr.msg_namelen = msgs[i].msg_hdr.msg_namelen;
      ++m;
    }
    int sent = 0;
    while (sent < m) {
      int k = ::sendmmsg(fd, replies + sent, static_cast<unsigned>(m - sent), 0);
      if (k <= 0) {
        // With the send buffer full, wait up to 100 ms for room, then retry from the first unsent
        // reply.
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        ++sent;  // drop the answer that failed; the client will ask again
        continue;
      }
      sent += k;
    }
  }
  {
    std::unique_lock lock(mu_);
    ::close(fd);
    conn_ = -1;
  }
  return {};  // wakeFd closes once the callback, too, is done with it
}

}  // namespace korvel::stun
