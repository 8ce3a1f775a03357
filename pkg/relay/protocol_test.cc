/*
 * Tests the relay handshake and frame encoding over a real loopback TCP connection. RunHandshake
 * accepts one connection and lets a client thread write whatever a case needs. Meanwhile
 * ReadHandshake runs on the relay end inside an io_context. Afterwards the test reads whatever
 * bytes the relay left unread, which shows how far the parser consumed. The Refusals table pairs
 * crafted hello bytes, sometimes followed by a computed proof, with the exact error text, the
 * sentinel to match and the expected count of unread bytes.
 */
#include "pkg/relay/protocol.h"

#include <sys/socket.h>

#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/relay/client.h"
#include "pkg/relay/handshake.h"

namespace korvel::relay {
namespace {

const char kSecret[] = "unit secret";

// Two-byte big-endian length as used by hello fields: BE16(513) gives bytes 0x02 0x01, and
// BE16(44) gives 0x00 0x2C.
std::string BE16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// Runs the relay side of a handshake on one end of a real TCP connection
// while `node` drives the other end.
struct Outcome {
  // Starts as a failure so that a run which never assigns a result still reads as failed.
  Result<HandshakeResult> result = Fail("not run");
  std::string leftover;  // bytes still unread on the relay's socket afterwards
};

// The acceptor binds port 0, so the kernel picks a free port. The client may connect before accept
// is called because the listen backlog holds the connection.
Outcome RunHandshake(const std::function<void(NodeClient&)>& node, MembershipVerifier verify) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acc.local_endpoint().port();
  std::thread t([&] {
    auto c = NodeClient::Connect("127.0.0.1", port);
    ASSERT_TRUE(c);
    // After the callback, the client keeps its end open for up to 2000 ms so that any bytes it
    // wrote stay readable until the relay closes the socket.
    node(**c);
    (*c)->WaitClosed(std::chrono::milliseconds(2000));
  });
  tcp::socket sock = acc.accept();
  Outcome out;
  // ioc.run returns once the handshake coroutine finishes, since nothing else is queued on the
  // context; the future then carries its result.
  auto fut = asio::co_spawn(ioc, ReadHandshake(sock, verify), asio::use_future);
  ioc.run();
  out.result = fut.get();
  // The read is non-blocking after a 50 ms pause that lets late client bytes arrive. If none
  // arrived, read_some fails with would_block and leftover stays empty.
  sock.non_blocking(true);
  char buf[4096];
  boost::system::error_code ec;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  size_t n = sock.read_some(asio::buffer(buf), ec);
  if (!ec) out.leftover.assign(buf, n);
  sock.close();
  t.join();
  return out;
}

// Checks tokens against kSecret at the current time.
MembershipVerifier Verifier() {
  return [](std::string_view key, std::string_view token) {
    return VerifyMembershipToken(kSecret, token, key, Time::Now());
  };
}

// The ping sent after the handshake must stay unread: leftover is the frame header plus the 4
// payload bytes of "tail".
TEST(Handshake, SucceedsAndLeavesFollowingFramesUnread) {
  auto id = *NewNodeIdentity();
  auto token = *MintMembershipToken(kSecret, id.keyText, "mesh-x", Time::Now());
  auto out = RunHandshake(
      [&](NodeClient& c) {
        ASSERT_TRUE(c.Handshake(id.keyText, id.keys.PrivateKey, token));
        ASSERT_TRUE(c.SendPing("tail"));
      },
      Verifier());
  ASSERT_TRUE(out.result) << out.result.error().message();
  EXPECT_EQ(out.result->nodeKey, id.keyText);
  EXPECT_EQ(out.result->meshID, "mesh-x");
  EXPECT_EQ(out.leftover.size(), kFrameHeaderLen + 4);
}

TEST(Handshake, Refusals) {
  auto id = *NewNodeIdentity();
  auto other = *NewNodeIdentity();
  const std::string token = *MintMembershipToken(kSecret, id.keyText, "m", Time::Now());
  // This is 44 base64 characters decoding to 32 zero bytes, which as an X25519 public key gives an
  // all-zero shared secret.
  const std::string lowOrder = std::string(43, 'A') + "=";
  // Decodes to 5 bytes, so the proof step reports "got 5, want 32".
  const std::string notKey = Base64Encode("short");
  auto hello = [](std::string_view key, std::string_view tok) {
    auto h = EncodeHello(key, tok);
    return std::string(h.begin(), h.end());
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string wantText;
    const Sentinel* wantSentinel;
    size_t leftover;            // hello bytes the relay must not have read
    bool answer = false;        // send a response to the challenge
    crypto::Key32 answerKey{};  // private key used for the proof
    bool nullVerifier = false;
  };
  const std::string rest = "0123456789";
  // The leftover counts show where the relay stops reading. For bad magic, a bad version or key
  // length 0, it has read magic, version and length, leaving the 10 rest bytes. For key length
  // 513, it leaves 513 key bytes plus 2 length bytes, which is 515. For token 1025, it leaves the
  // 1025 token bytes. At the maxima of 512 and 1024, everything is read.
  std::vector<Case> cases = {
      {"bad magic", "SMRX\x03" + BE16(44) + rest, "relay: bad handshake magic", &ErrBadMagic, rest.size()},
      {"version 2", std::string("SMRL\x02", 5) + BE16(44) + rest, "relay: unsupported protocol version: 2",
       &ErrUnsupportedVersion, rest.size()},
      {"key length 0", std::string("SMRL\x03", 5) + BE16(0) + rest, "relay: invalid key length 0", nullptr,
       rest.size()},
      {"key length 513", std::string("SMRL\x03", 5) + BE16(513) + std::string(513, 'k') + BE16(0),
       "relay: invalid key length 513", nullptr, 515},
      {"token 1025", std::string("SMRL\x03", 5) + BE16(44) + id.keyText + BE16(1025) + std::string(1025, 't'),
       "relay: membership token too long: 1025", nullptr, 1025},
      {"key 512 and token 1024 are read",
       std::string("SMRL\x03", 5) + BE16(512) + std::string(512, 'k') + BE16(1024) + std::string(1024, 't'),
       "relay: malformed membership token", &ErrMalformedToken, 0},
      {"token 0", hello(id.keyText, ""), "relay: malformed membership token", &ErrMalformedToken, 0},
      {"no verifier",
       hello(id.keyText, token),
       "relay: no membership secret configured",
       &ErrNoSecret,
       0,
       false,
       {},
       true},
      {"token of another key", hello(other.keyText, token), "relay: membership token does not verify",
       &ErrTokenMismatch, 0},
      {"not a 32-byte key", hello(notKey, *MintMembershipToken(kSecret, notKey, "m", Time::Now())),
       "relay: node key proof failed: invalid node key: invalid key length: got 5, want 32", &ErrProofFailed, 0},
      {"low-order key", hello(lowOrder, *MintMembershipToken(kSecret, lowOrder, "m", Time::Now())),
       "relay: node key proof failed: all-zero shared secret", &ErrProofFailed, 0, true, id.keys.PrivateKey},
      {"proof with another private key", hello(id.keyText, token), "relay: node key proof failed", &ErrProofFailed, 0,
       true, other.keys.PrivateKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunHandshake(
        [&](NodeClient& n) {
          ASSERT_TRUE(n.WriteRaw(c.bytes.data(), c.bytes.size()));
          if (!c.answer) return;
          // The challenge carries the relay's public key at offset 5 and the nonce at offset 37.
          // The proof always names id.keyText, so answering with other's private key yields a
          // mismatching shared secret.
          auto ch = n.ReadExact(kChallengeLen);
          ASSERT_TRUE(ch);
          crypto::Key32 relayPub;
          std::array<uint8_t, 32> nonce;
          std::memcpy(relayPub.data(), ch->data() + 5, 32);
          std::memcpy(nonce.data(), ch->data() + 37, 32);
          auto shared = crypto::X25519(c.answerKey, relayPub);
          auto resp = EncodeResponse(ProofOverSharedSecret(*shared, id.keyText, relayPub, nonce));
          ASSERT_TRUE(n.WriteRaw(resp.data(), resp.size()));
        },
        c.nullVerifier ? MembershipVerifier() : Verifier());
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), c.wantText);
    // Cases with a null sentinel are checked by message text alone.
    if (c.wantSentinel) {
      EXPECT_TRUE(Is(out.result.error(), *c.wantSentinel));
    }
    EXPECT_EQ(out.leftover.size(), c.leftover);
  }
}

// Sends a valid hello, consumes the challenge, then sends a response header with the wrong magic
// or version 7, followed by 32 filler bytes in place of a proof.
TEST(Handshake, ResponseWithBadMagicOrVersion) {
  auto id = *NewNodeIdentity();
  const std::string token = *MintMembershipToken(kSecret, id.keyText, "m", Time::Now());
  for (auto [resp, want] : {std::pair{std::string("XMRL\x03", 5), "relay: bad handshake magic"},
                            std::pair{std::string("SMRL\x07", 5), "relay: unsupported protocol version: 7"}}) {
    auto out = RunHandshake(
        [&](NodeClient& n) {
          auto h = EncodeHello(id.keyText, token);
          ASSERT_TRUE(n.WriteRaw(h.data(), h.size()));
          ASSERT_TRUE(n.ReadExact(kChallengeLen));
          std::string r = resp + std::string(32, 'p');
          ASSERT_TRUE(n.WriteRaw(r.data(), r.size()));
        },
        Verifier());
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message(), want);
  }
}

TEST(Frames, EncodeAndKeyHash) {
  // The layout is a type byte, the address cut to 8 bytes, a big-endian payload length, then the
  // payload: 1+8+2+7 = 18 bytes.
  auto f = Frame::Encode(FrameData, "12345678extra", "payload");
  ASSERT_TRUE(f);
  EXPECT_EQ(std::string(f->begin(), f->end()), std::string("\x01"
                                                           "12345678"
                                                           "\x00\x07"
                                                           "payload",
                                                           18));
  // A short address is zero-padded to 8 bytes: 1+8+2 = 11 bytes with an empty payload.
  auto shortAddr = Frame::Encode(FramePing, "ab", "");
  ASSERT_TRUE(shortAddr);
  EXPECT_EQ(std::string(shortAddr->begin(), shortAddr->end()), std::string("\x02"
                                                                           "ab\0\0\0\0\0\0"
                                                                           "\0\0",
                                                                           11));
  // 65536 does not fit the 16-bit length field, while 65535 does.
  auto big = Frame::Encode(FrameData, "", std::string(65536, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "relay: payload too large");
  EXPECT_TRUE(Frame::Encode(FrameData, "", std::string(65535, 'x')));

  // The hello is magic, version byte, key length, key, token length, token: 5+2+3+2+3 = 15 bytes,
  // or 10 with an empty token.
  auto hello = EncodeHello("key", "tok");
  EXPECT_EQ(std::string(hello.begin(), hello.end()), std::string("SMRL\x03\x00\x03key\x00\x03tok", 15));
  auto emptyToken = EncodeHello("k", "");
  EXPECT_EQ(std::string(emptyToken.begin(), emptyToken.end()), std::string("SMRL\x03\x00\x01k\x00\x00", 10));

  const std::string key = Base64Encode(std::string(32, 'k'));
  Hash h = KeyHash(key);
  // The first 8 bytes of KeyHash equal the first 16 hex digits of the SHA-256 of the key text.
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(h.data()), 8)), Sha256Hex(key).substr(0, 16));
  // An inserted newline changes the hash, so the text is hashed as given.
  EXPECT_NE(KeyHash(key.substr(0, 10) + "\n" + key.substr(10)), h);
  EXPECT_EQ(kProofLabel.size(), 27u);
}

}  // namespace
}  // namespace korvel::relay
