/*
 * Runs the relay side of the handshake: read the hello (node key and membership token), have the
 * verifier map it to a mesh ID, send a challenge of a fresh ephemeral public key and a random
 * nonce, then read the node's proof and compare it with a MAC computed over those values. Every
 * read asks for an exact byte count, so nothing past the handshake leaves the socket. Any failure
 * ends the handshake with an error and no partial result.
 */
#include "pkg/relay/handshake.h"

#include <cstring>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "pkg/base/crypto.h"

namespace korvel::relay {

namespace {

Error IoError(const boost::system::error_code& ec) { return Error(ec.message()); }

// async_read completes only once all n bytes have arrived or on error, so a peer that sends fewer
// leaves the caller waiting or failing, never holding a short buffer.
asio::awaitable<Status> ReadExactly(tcp::socket& conn, uint8_t* p, size_t n) {
  boost::system::error_code ec;
  co_await asio::async_read(conn, asio::buffer(p, n), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(IoError(ec));
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> writeAll(tcp::socket& conn, const uint8_t* data, size_t n) {
  boost::system::error_code ec;
  size_t written =
      co_await asio::async_write(conn, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(IoError(ec));
  // async_write returns only after the whole buffer is written or on error; the count check turns
  // any other outcome into a failure.
  if (written != n) co_return Fail("short write");
  co_return Status{};
}

asio::awaitable<Result<HelloMessage>> readHandshakeHello(tcp::socket& conn) {
  uint8_t head[kHelloHeaderLen];
  if (auto st = co_await ReadExactly(conn, head, sizeof head); !st) co_return Fail(st.error());
  auto k = ParseHelloHeader(head);
  if (!k) co_return Fail(k.error());
  HelloMessage hello;
  // The header gives the key length k; the k key bytes are followed by a two-byte big-endian token
  // length, and both are read in one call.
  std::string keyAndLen(*k + 2, '\0');
  if (auto st = co_await ReadExactly(conn, reinterpret_cast<uint8_t*>(keyAndLen.data()), keyAndLen.size()); !st)
    co_return Fail(st.error());
  // For example, trailing bytes 0x01 0x02 give t = 258; the limit is checked before any token byte
  // is read or stored.
  const size_t t =
      static_cast<size_t>(static_cast<uint8_t>(keyAndLen[*k])) << 8 | static_cast<uint8_t>(keyAndLen[*k + 1]);
  if (t > kMaxHelloTokenLen)
    co_return Fail(Error::Tagged(ErrTokenTooLong, fmt::format("relay: membership token too long: {}", t)));
  // Dropping the two length bytes leaves exactly the key text.
  keyAndLen.resize(*k);
  hello.nodeKey = std::move(keyAndLen);
  hello.token.assign(t, '\0');
  if (t > 0) {
    if (auto st = co_await ReadExactly(conn, reinterpret_cast<uint8_t*>(hello.token.data()), t); !st)
      co_return Fail(st.error());
  }
  co_return hello;
}

asio::awaitable<Status> writeHandshakeChallenge(tcp::socket& conn, const crypto::Key32& ephemeralPublic,
                                                const std::array<uint8_t, 32>& nonce) {
  auto msg = EncodeChallenge(ephemeralPublic, nonce);
  co_return co_await writeAll(conn, msg.data(), msg.size());
}

asio::awaitable<Result<Mac>> readHandshakeResponse(tcp::socket& conn) {
  uint8_t msg[kResponseLen];
  if (auto st = co_await ReadExactly(conn, msg, sizeof msg); !st) co_return Fail(st.error());
  if (auto st = CheckMagicAndVersion(msg); !st) co_return Fail(st.error());
  Mac proof;
  std::memcpy(proof.data(), msg + 5, proof.size());
  co_return proof;
}

asio::awaitable<Result<HandshakeResult>> ReadHandshake(tcp::socket& conn, const MembershipVerifier& verify) {
  auto hello = co_await readHandshakeHello(conn);
  if (!hello) co_return Fail(hello.error());
  // The verifier runs before any key is generated or any byte is written, so a rejected token ends
  // the handshake without a challenge.
  if (!verify) co_return Fail(ErrNoSecret);
  auto meshID = verify(hello->nodeKey, hello->token);
  if (!meshID) co_return Fail(meshID.error());
  auto nodePub = crypto::ParseBase64Key(hello->nodeKey);
  if (!nodePub)
    co_return Fail(Error::Tagged(
        ErrProofFailed, fmt::format("{}: invalid node key: {}", ErrProofFailed.text, nodePub.error().message())));
  auto eph = crypto::GenerateKeyPair();
  if (!eph) co_return Fail(Error::WithCause("relay: generate handshake key: " + eph.error().message(), eph.error()));
  std::array<uint8_t, 32> nonce;
  if (auto st = RandomBytes(nonce.data(), nonce.size()); !st)
    co_return Fail(Error::WithCause("relay: generate handshake nonce: " + st.error().message(), st.error()));
  if (auto st = co_await writeHandshakeChallenge(conn, eph->PublicKey, nonce); !st) co_return Fail(st.error());
  auto proof = co_await readHandshakeResponse(conn);
  if (!proof) co_return Fail(proof.error());
  // The expected proof covers, in 32-byte slots, the ephemeral private key, the node's parsed
  // public key, the ephemeral public key and the nonce.
  std::array<uint8_t, 128> block;
  std::memcpy(block.data(), eph->PrivateKey.data(), 32);
  std::memcpy(block.data() + 32, nodePub->data(), 32);
  std::memcpy(block.data() + 64, eph->PublicKey.data(), 32);
  std::memcpy(block.data() + 96, nonce.data(), 32);
  auto want = handshakeMAC(hello->nodeKey, block);
  if (!want) co_return Fail(want.error());
  // Compared in constant time; a mismatch is reported as ErrProofFailed with no detail.
  if (!ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(proof->data()), proof->size()),
                         std::string_view(reinterpret_cast<const char*>(want->data()), want->size())))
    co_return Fail(ErrProofFailed);
  co_return HandshakeResult{std::move(hello->nodeKey), std::move(*meshID)};
}

}  // namespace korvel::relay
