// The bytes on a relay connection: the three-message handshake and the
// frames that follow it. Shared by the relay and by node clients.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/crypto/keys.h"
#include "pkg/relay/token.h"

namespace korvel::relay {

inline constexpr std::array<uint8_t, 4> kMagic = {'S', 'M', 'R', 'L'};
inline constexpr uint8_t kProtocolVersion = 3;

// Domain separation for the node key proof: it keys nothing else, so a proof
// made for the relay can never be replayed as any other signature-like use
// of the same X25519 keys. Node clients must use exactly these 27 bytes.
inline constexpr std::string_view kProofLabel = "korvel relay node key proof";
static_assert(kProofLabel.size() == 27);

inline constexpr size_t kMaxHelloKeyLen = 512;
inline constexpr size_t kMaxHelloTokenLen = 1024;
inline constexpr size_t kHelloHeaderLen = 7;   // magic, version, K
inline constexpr size_t kChallengeLen = 69;    // magic, version, public key, nonce
inline constexpr size_t kResponseLen = 37;     // magic, version, proof
inline constexpr size_t kFrameHeaderLen = 11;  // type, address, length
inline constexpr size_t kMaxPayload = 65535;

enum FrameType : uint8_t {
  FrameData = 1,
  FramePing = 2,
  FramePong = 3,
};

extern const Sentinel ErrBadMagic;            // "relay: bad handshake magic"
extern const Sentinel ErrUnsupportedVersion;  // "relay: unsupported protocol version"
extern const Sentinel ErrProofFailed;         // "relay: node key proof failed"
extern const Sentinel ErrPayloadTooLarge;     // "relay: payload too large"
extern const Sentinel ErrInvalidKeyLength;    // "relay: invalid key length"
extern const Sentinel ErrTokenTooLong;        // "relay: membership token too long"

using Hash = std::array<uint8_t, 8>;

// First 8 bytes of SHA-256 over the node key text exactly as sent.
Hash KeyHash(std::string_view nodeKeyText);
// The same 8 bytes read big-endian, for use as a table key.
uint64_t HashValue(const Hash& h);
uint64_t HashValue(const uint8_t* p);

struct Frame {
  uint8_t type = 0;
  Hash address{};
  std::vector<uint8_t> raw;  // header and payload as on the wire

  std::string_view Payload() const {
    return raw.size() <= kFrameHeaderLen ? std::string_view()
                                         : std::string_view(reinterpret_cast<const char*>(raw.data()) + kFrameHeaderLen,
                                                            raw.size() - kFrameHeaderLen);
  }
  // Wire bytes of a frame; the address is copied up to 8 bytes (zeros after).
  static Result<std::vector<uint8_t>> Encode(uint8_t type, std::string_view address, std::string_view payload);
  Result<std::vector<uint8_t>> Encode() const;
};

// Payload length from an 11-byte header.
inline size_t FramePayloadLen(const uint8_t* header) { return static_cast<size_t>(header[9]) << 8 | header[10]; }

// Checks the first 7 hello bytes (or the first 5 of a response when keyLen is
// null) and returns K.
Status CheckMagicAndVersion(const uint8_t* p);
Result<size_t> ParseHelloHeader(const uint8_t* p);

// Hello as a node sends it.
std::vector<uint8_t> EncodeHello(std::string_view nodeKeyText, std::string_view token);
std::array<uint8_t, kChallengeLen> EncodeChallenge(const crypto::Key32& ephemeralPublic,
                                                   const std::array<uint8_t, 32>& nonce);
std::array<uint8_t, kResponseLen> EncodeResponse(const Mac& proof);

// HMAC-SHA256 keyed with the shared secret over label, magic, version,
// len(nodeKey) (2 bytes), nodeKey, relay public key and nonce.
Mac ProofOverSharedSecret(const crypto::Key32& shared, std::string_view nodeKeyText, const crypto::Key32& relayPublic,
                          const std::array<uint8_t, 32>& nonce);

// The relay's expected proof. `block` is, in order, the relay's ephemeral
// private key, the node's decoded public key, the relay's ephemeral public
// key and the nonce (32 bytes each). An all-zero shared secret (a low-order
// node key) is refused.
Result<Mac> handshakeMAC(std::string_view nodeKeyText, const std::array<uint8_t, 128>& block);

// The node's proof for a challenge, from its own private key.
Result<Mac> NodeProof(const crypto::Key32& nodePrivate, std::string_view nodeKeyText, const crypto::Key32& relayPublic,
                      const std::array<uint8_t, 32>& nonce);

}  // namespace korvel::relay
