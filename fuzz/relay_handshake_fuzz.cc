// The relay's side of the handshake, fed the bytes a node sends: hello
// (magic, version, key length, key, token length, token), then the response
// to the challenge. The real coroutine reads them with its exact-length
// reads from one end of a socket pair whose other end holds the input and is
// then shut for writing, so a short input shows as the end of the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz.h"
#include "pkg/relay/handshake.h"

using namespace korvel;
using namespace korvel::relay;

namespace {

// Accepts any token that is not empty and names the token itself as the
// mesh, so the input reaches the key decoding and the proof check.
Result<std::string> Verify(std::string_view, std::string_view token) {
  if (token.empty()) return Fail(ErrMalformedToken);
  return std::string(token);
}

// A named coroutine, not a lambda: GCC 12 emits a lambda coroutine inside
// an extern "C" function twice under one symbol.
asio::awaitable<void> Handshake(tcp::socket& sock, bool& done) {
  MembershipVerifier verify = Verify;
  auto r = co_await ReadHandshake(sock, verify);
  if (r) fuzz::Fail("a handshake without a valid proof succeeded");
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Well inside the socket buffer, so writing the input never blocks.
  if (size > 4096) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::Fail("socketpair");
  if (size > 0 && ::write(fds[1], data, size) != static_cast<ssize_t>(size)) fuzz::Fail("write input");
  ::shutdown(fds[1], SHUT_WR);

  static asio::io_context ioc;
  {
    // The coroutine only reads and writes bytes; the socket's family does
    // not matter to it.
    tcp::socket sock(ioc);
    sock.assign(tcp::v4(), fds[0]);
    bool done = false;
    asio::co_spawn(ioc, Handshake(sock, done), asio::detached);
    ioc.restart();
    ioc.run();
    fuzz::Check(done, "handshake coroutine did not finish");
  }
  ::close(fds[1]);
  return 0;
}
