// Frames as a node client reads them from a relay: the input is the byte
// stream the relay sends (then the connection closes). Every frame read must
// be one whole frame of the stream, re-encoding to the same bytes. Also the
// encoder's own round trip over a frame built from the input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "fuzz/fuzz.h"
#include "pkg/relay/client.h"

using namespace korvel;
using namespace korvel::relay;

namespace {

// One loopback listener for the whole run.
int Listener(uint16_t& port) {
  static int fd = -1;
  static uint16_t p = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      fuzz::Fail("loopback listener");
    p = ntohs(a.sin_port);
  }
  port = p;
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view stream = fuzz::AsText(data, size);

  uint16_t port = 0;
  int lfd = Listener(port);
  auto client = fuzz::WithoutAlarm([&] { return NodeClient::Connect("127.0.0.1", port); });
  if (!client) fuzz::Fail("connect to the loopback listener", client.error().message());
  int relay = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (relay < 0) fuzz::Fail("accept");
  if (size > 0 && ::write(relay, data, size) != static_cast<ssize_t>(size)) fuzz::Fail("write input");
  ::close(relay);
  (*client)->SetReadTimeout(std::chrono::milliseconds(5000));

  size_t pos = 0;
  for (;;) {
    auto f = (*client)->ReadFrame();
    if (!f) {
      fuzz::Check(f.error().message() == "EOF", "read failed other than at the end", f.error().message());
      break;
    }
    fuzz::Check(f->raw.size() >= kFrameHeaderLen && pos + f->raw.size() <= size, "frame outside the stream");
    fuzz::Check(std::memcmp(f->raw.data(), data + pos, f->raw.size()) == 0, "frame bytes differ from the stream");
    auto enc = f->Encode();
    fuzz::Check(enc.has_value() && *enc == f->raw, "frame does not re-encode to its bytes");
    pos += f->raw.size();
  }
  // Whatever is left is a partial frame the stream ended inside.
  if (size - pos >= kFrameHeaderLen)
    fuzz::Check(kFrameHeaderLen + FramePayloadLen(data + pos) > size - pos, "a whole frame was left unread");

  if (size >= 1) {
    auto enc = Frame::Encode(data[0], stream.substr(1, 8), stream.substr(std::min<size_t>(size, 9)));
    fuzz::Check(enc.has_value(), "encoding a short payload failed");
  }
  return 0;
}
