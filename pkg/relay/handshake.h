// The relay's side of the handshake, read with exact-length reads so that
// frames a node sends right behind its response stay in the socket.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>  // Boost 1.74 awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pkg/base/error.h"
#include "pkg/relay/protocol.h"

namespace korvel::relay {

// From (node key text, token text) to the mesh ID the token names.
using MembershipVerifier = std::function<Result<std::string>(std::string_view, std::string_view)>;

struct HandshakeResult {
  std::string nodeKey;
  std::string meshID;
};

struct HelloMessage {
  std::string nodeKey;
  std::string token;
};

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<Result<HelloMessage>> readHandshakeHello(tcp::socket& conn);
asio::awaitable<Status> writeHandshakeChallenge(tcp::socket& conn, const crypto::Key32& ephemeralPublic,
                                                const std::array<uint8_t, 32>& nonce);
asio::awaitable<Result<Mac>> readHandshakeResponse(tcp::socket& conn);
asio::awaitable<Status> writeAll(tcp::socket& conn, const uint8_t* data, size_t n);

// An empty verifier means no secret is configured.
asio::awaitable<Result<HandshakeResult>> ReadHandshake(tcp::socket& conn, const MembershipVerifier& verify);

}  // namespace korvel::relay
