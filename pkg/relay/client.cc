/*
 * Blocking node-side client of the relay protocol. Connect resolves the host and opens a TCP
 * connection with Nagle off and an optional source bind; Dial adds Handshake (send hello, read the
 * challenge, send the proof) and then clears the read timeout. Reads go through Fill into buf_,
 * with rpos_ and wpos_ as read and write cursors, and ReadExact and ReadFrame take whole messages
 * out of it, so bytes received past one message stay buffered for the next. Writes loop on send
 * until every byte has gone.
 */
#include "pkg/relay/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/base/strings.h"

namespace korvel::relay {

Result<NodeIdentity> NewNodeIdentity() {
  auto kp = crypto::GenerateKeyPair();
  if (!kp) return Fail(kp.error());
  NodeIdentity id;
  id.keys = *kp;
  // The hash is taken from the base64 text rather than the raw key, so the same text always gives
  // the same hash.
  id.keyText = Base64Encode(crypto::AsBytes(kp->PublicKey));
  id.hash = KeyHash(id.keyText);
  return id;
}

NodeClient::~NodeClient() { Close(); }

void NodeClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Setting -1 makes Close idempotent, which matters because the destructor calls it again.
  fd_ = -1;
}

namespace {

// A signal interrupting a blocking connect leaves the connection going on
// in the background; calling connect again would fail with EALREADY. Wait
// for it to finish instead and take its outcome (errno set on failure).
bool finishInterruptedConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int r;
  // A timeout of -1 waits without limit for the background connect; EINTR only restarts the wait.
  do r = ::poll(&p, 1, -1);
  while (r < 0 && errno == EINTR);
  if (r < 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  // SO_ERROR holds the connect outcome; it goes into errno so that the caller's strerror reports
  // it.
  errno = err;
  return err == 0;
}

}  // namespace

Result<std::unique_ptr<NodeClient>> NodeClient::Connect(const std::string& host, uint16_t port,
                                                        const DialOptions& opts) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  // No family is set in the hints, so both IPv4 and IPv6 results come back and are tried in the
  // resolver's order.
  if (int rc = getaddrinfo(host.c_str(), portText.c_str(), &hints, &res); rc != 0)
    return Fail(fmt::format("dial {}:{}: {}", host, port, gai_strerror(rc)));
  // Holds the error of the most recent failed address, which becomes the final message when none
  // succeed.
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!opts.sourceAddr.empty()) {
      sockaddr_storage ss{};
      socklen_t len = 0;
      if (ai->ai_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        // The source address must be of this result's family; if it does not parse, this address
        // is skipped and the next one tried.
        if (inet_pton(AF_INET, opts.sourceAddr.c_str(), &sin->sin_addr) != 1) {
          ::close(fd);
          last = "bad source address " + opts.sourceAddr;
          continue;
        }
        len = sizeof *sin;
      } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, opts.sourceAddr.c_str(), &sin6->sin6_addr) != 1) {
          ::close(fd);
          last = "bad source address " + opts.sourceAddr;
          continue;
        }
        len = sizeof *sin6;
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        last = std::strerror(errno);
        ::close(fd);
        continue;
      }
    }
    // An EINTR is not a failure when finishInterruptedConnect reports that the background connect
    // succeeded.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && !(errno == EINTR && finishInterruptedConnect(fd))) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    // Both exits free the resolver list: here on success and after the loop on failure.
    freeaddrinfo(res);
    std::unique_ptr<NodeClient> c(new NodeClient(fd));
    // SO_RCVTIMEO bounds each recv, so the timeout governs the handshake reads; connect itself is
    // not bounded by it.
    c->SetReadTimeout(opts.timeout);
    return c;
  }
  freeaddrinfo(res);
  return Fail(fmt::format("dial {}:{}: {}", host, port, last));
}

Result<std::unique_ptr<NodeClient>> NodeClient::Dial(const std::string& host, uint16_t port, const NodeIdentity& id,
                                                     std::string_view token, const DialOptions& opts) {
  auto c = Connect(host, port, opts);
  if (!c) return c;
  if (auto st = (*c)->Handshake(id.keyText, id.keys.PrivateKey, token); !st) return Fail(st.error());
  (*c)->SetReadTimeout(std::chrono::milliseconds(0));
  return c;
}

Status NodeClient::Handshake(std::string_view keyText, const crypto::Key32& privateKey, std::string_view token) {
  auto hello = EncodeHello(keyText, token);
  if (auto st = WriteRaw(hello.data(), hello.size()); !st) return st;
  auto ch = ReadExact(kChallengeLen);
  if (!ch) return Fail(Error::Wrap("relay: read challenge", ch.error()));
  const auto* p = reinterpret_cast<const uint8_t*>(ch->data());
  // Magic and version are checked before any field is read; the relay key then sits at offset 5
  // and the nonce at offset 37, 32 bytes each.
  if (auto st = CheckMagicAndVersion(p); !st) return st;
  crypto::Key32 relayPub;
  std::array<uint8_t, 32> nonce;
  std::memcpy(relayPub.data(), p + 5, 32);
  std::memcpy(nonce.data(), p + 37, 32);
  auto proof = NodeProof(privateKey, keyText, relayPub, nonce);
  if (!proof) return Fail(proof.error());
  auto resp = EncodeResponse(*proof);
  // Nothing is read after the response; whether the relay accepted shows only on a later read.
  return WriteRaw(resp.data(), resp.size());
}

Status NodeClient::WriteRaw(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // A zero return from send is reported as EPIPE.
    if (w <= 0) return Fail(fmt::format("write: {}", std::strerror(w < 0 ? errno : EPIPE)));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Status NodeClient::SendFrame(uint8_t type, const Hash& address, std::string_view payload) {
  // Only the first 8 bytes of the hash go into the frame's address field.
  auto f = Frame::Encode(type, std::string_view(reinterpret_cast<const char*>(address.data()), 8), payload);
  if (!f) return Fail(f.error());
  return WriteRaw(f->data(), f->size());
}

Status NodeClient::SendData(const Hash& to, std::string_view payload) { return SendFrame(FrameData, to, payload); }
// A ping carries the all-zero hash as its address.
Status NodeClient::SendPing(std::string_view payload) { return SendFrame(FramePing, Hash{}, payload); }

void NodeClient::SetReadTimeout(std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  // For example, 1500 ms gives tv_sec 1 and tv_usec 500000.
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000 * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Status NodeClient::Fill(size_t want) {
  // Enough bytes are already buffered, so no system call is made.
  if (wpos_ - rpos_ >= want) return {};
  if (rpos_ > 0) {
    // Unread bytes move to the front so that want bytes fit from index 0; the buffer grows only
    // when want exceeds its size.
    std::memmove(buf_.data(), buf_.data() + rpos_, wpos_ - rpos_);
    wpos_ -= rpos_;
    rpos_ = 0;
  }
  if (buf_.size() < want) buf_.resize(want);
  while (wpos_ < want) {
    // recv may read more than want, up to the buffer's free space; the surplus stays for the next
    // message.
    ssize_t n = ::recv(fd_, buf_.data() + wpos_, buf_.size() - wpos_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Fail("EOF");
    if (n < 0) {
      // EAGAIN here means the SO_RCVTIMEO timeout expired.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("timeout");
      return Fail(std::string(std::strerror(errno)));
    }
    wpos_ += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> NodeClient::ReadExact(size_t n) {
  if (auto st = Fill(n); !st) return Fail(st.error());
  std::string out(reinterpret_cast<const char*>(buf_.data() + rpos_), n);
  rpos_ += n;
  return out;
}

Result<Frame> NodeClient::ReadFrame() {
  if (auto st = Fill(kFrameHeaderLen); !st) return Fail(st.error());
  // The header is read first to learn the payload length, then Fill waits for the whole frame.
  const size_t need = kFrameHeaderLen + FramePayloadLen(buf_.data() + rpos_);
  if (auto st = Fill(need); !st) return Fail(st.error());
  Frame f;
  // raw keeps the full frame, header included; the type is byte 0 and the address bytes 1 to 8.
  f.raw.assign(buf_.begin() + static_cast<ptrdiff_t>(rpos_), buf_.begin() + static_cast<ptrdiff_t>(rpos_ + need));
  f.type = f.raw[0];
  std::memcpy(f.address.data(), f.raw.data() + 1, 8);
  rpos_ += need;
  return f;
}

bool NodeClient::WaitClosed(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each pass, so interrupted or empty polls never extend the
    // wait past the deadline.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // Covers both a poll timeout and an interrupted poll; the loop re-checks the deadline.
    if (rc <= 0) continue;
    char tmp[4096];
    // Any data that arrives is discarded; only EOF or a socket error counts as closed.
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset counts as closed
  }
}

}  // namespace korvel::relay
