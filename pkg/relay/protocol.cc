/*
 * Builds and reads the relay's wire bytes: the hello (magic, version, key length and key, token
 * length and token), the 69-byte challenge, the 37-byte response, and frames with an 11-byte
 * header. The relay computes the proof it expects with handshakeMAC, and the node computes its own
 * with NodeProof. Both go through ProofFrom and ProofOverSharedSecret, so the two match exactly
 * when their X25519 shared secrets agree. All multi-byte lengths are big-endian.
 */
#include "pkg/relay/protocol.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "pkg/base/crypto.h"

namespace korvel::relay {

const Sentinel ErrBadMagic("relay: bad handshake magic");
const Sentinel ErrUnsupportedVersion("relay: unsupported protocol version");
const Sentinel ErrProofFailed("relay: node key proof failed");
const Sentinel ErrPayloadTooLarge("relay: payload too large");
const Sentinel ErrInvalidKeyLength("relay: invalid key length");
const Sentinel ErrTokenTooLong("relay: membership token too long");

Hash KeyHash(std::string_view nodeKeyText) {
  std::string sum = Sha256(nodeKeyText);
  Hash h;
  std::memcpy(h.data(), sum.data(), h.size());
  return h;
}

uint64_t HashValue(const uint8_t* p) {
  uint64_t v = 0;
  // Big-endian: the first byte ends up highest, so bytes 01 00 00 00 00 00 00 00 give
  // 0x0100000000000000.
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

uint64_t HashValue(const Hash& h) { return HashValue(h.data()); }

Result<std::vector<uint8_t>> Frame::Encode(uint8_t type, std::string_view address, std::string_view payload) {
  if (payload.size() > kMaxPayload) return Fail(ErrPayloadTooLarge);
  // Value-initialised, so an address shorter than 8 bytes leaves zeros in the rest of bytes 1 to
  // 8.
  std::vector<uint8_t> out(kFrameHeaderLen + payload.size());
  out[0] = type;
  std::memcpy(out.data() + 1, address.data(), std::min<size_t>(address.size(), 8));
  // Length in bytes 9 and 10, high byte first; a 300-byte payload is written as 0x01 0x2C. The
  // check above keeps it within 16 bits.
  out[9] = static_cast<uint8_t>(payload.size() >> 8);
  out[10] = static_cast<uint8_t>(payload.size());
  // Skipped when empty, since an empty view's data pointer need not be valid for memcpy.
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderLen, payload.data(), payload.size());
  return out;
}

// Rebuilds the header from type and address rather than copying the header bytes held in raw.
Result<std::vector<uint8_t>> Frame::Encode() const {
  return Encode(type, std::string_view(reinterpret_cast<const char*>(address.data()), address.size()), Payload());
}

Status CheckMagicAndVersion(const uint8_t* p) {
  if (std::memcmp(p, kMagic.data(), kMagic.size()) != 0) return Fail(ErrBadMagic);
  if (p[4] != kProtocolVersion)
    return Fail(Error::Sentinelf(ErrUnsupportedVersion, std::to_string(static_cast<unsigned>(p[4]))));
  return {};
}

Result<size_t> ParseHelloHeader(const uint8_t* p) {
  if (auto st = CheckMagicAndVersion(p); !st) return Fail(st.error());
  // p must hold at least the 7 header bytes; K is read big-endian from bytes 5 and 6 and must be 1
  // to 512, so bytes 0x02 0x01 (513) are refused.
  size_t k = static_cast<size_t>(p[5]) << 8 | p[6];
  if (k == 0 || k > kMaxHelloKeyLen)
    return Fail(Error::Tagged(ErrInvalidKeyLength, fmt::format("relay: invalid key length {}", k)));
  return k;
}

std::vector<uint8_t> EncodeHello(std::string_view nodeKeyText, std::string_view token) {
  // Sized once and filled in place: GCC 12 mistakes inserts into a
  // reserved, empty vector for an overflow (-Wstringop-overflow).
  std::vector<uint8_t> out(9 + nodeKeyText.size() + token.size());
  // 9 bytes of framing: 4 of magic, 1 of version and two 2-byte lengths.
  uint8_t* p = out.data();
  p = std::copy(kMagic.begin(), kMagic.end(), p);
  *p++ = kProtocolVersion;
  *p++ = static_cast<uint8_t>(nodeKeyText.size() >> 8);
  *p++ = static_cast<uint8_t>(nodeKeyText.size());
  p = std::copy(nodeKeyText.begin(), nodeKeyText.end(), p);
  *p++ = static_cast<uint8_t>(token.size() >> 8);
  *p++ = static_cast<uint8_t>(token.size());
  std::copy(token.begin(), token.end(), p);
  return out;
}

std::array<uint8_t, kChallengeLen> EncodeChallenge(const crypto::Key32& ephemeralPublic,
                                                   const std::array<uint8_t, 32>& nonce) {
  std::array<uint8_t, kChallengeLen> out{};
  std::memcpy(out.data(), kMagic.data(), 4);
  out[4] = kProtocolVersion;
  // The public key fills offsets 5 to 36 and the nonce 37 to 68, which makes 69 bytes in all.
  std::memcpy(out.data() + 5, ephemeralPublic.data(), 32);
  std::memcpy(out.data() + 37, nonce.data(), 32);
  return out;
}

std::array<uint8_t, kResponseLen> EncodeResponse(const Mac& proof) {
  std::array<uint8_t, kResponseLen> out{};
  std::memcpy(out.data(), kMagic.data(), 4);
  out[4] = kProtocolVersion;
  std::memcpy(out.data() + 5, proof.data(), 32);
  return out;
}

Mac ProofOverSharedSecret(const crypto::Key32& shared, std::string_view nodeKeyText, const crypto::Key32& relayPublic,
                          const std::array<uint8_t, 32>& nonce) {
  std::string msg;
  // 7 covers magic, version and the 2-byte key length; 64 covers the relay public key and the
  // nonce.
  msg.reserve(kProofLabel.size() + 7 + nodeKeyText.size() + 64);
  msg.append(kProofLabel);
  msg.append(reinterpret_cast<const char*>(kMagic.data()), kMagic.size());
  msg.push_back(static_cast<char>(kProtocolVersion));
  msg.push_back(static_cast<char>(nodeKeyText.size() >> 8 & 0xFF));
  msg.push_back(static_cast<char>(nodeKeyText.size() & 0xFF));
  msg.append(nodeKeyText);
  // Binding the relay's ephemeral public key and the nonce ties a proof to one challenge, so it
  // does not verify against another.
  msg.append(reinterpret_cast<const char*>(relayPublic.data()), relayPublic.size());
  msg.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  std::string mac = HmacSha256(crypto::AsBytes(shared), msg);
  Mac out{};
  std::memcpy(out.data(), mac.data(), out.size());
  return out;
}

namespace {
Result<Mac> ProofFrom(const crypto::Key32& priv, const crypto::Key32& peerPublic, std::string_view nodeKeyText,
                      const crypto::Key32& relayPublic, const std::array<uint8_t, 32>& nonce) {
  auto shared = crypto::X25519(priv, peerPublic);
  if (!shared)
    return Fail(Error::Tagged(ErrProofFailed, fmt::format("{}: {}", ErrProofFailed.text, shared.error().message())));
  // Checked after X25519 succeeds, so a low-order key that yields zeros is still refused.
  if (*shared == crypto::Key32{}) return Fail(Error::Sentinelf(ErrProofFailed, "all-zero shared secret"));
  return ProofOverSharedSecret(*shared, nodeKeyText, relayPublic, nonce);
}
}  // namespace

Result<Mac> handshakeMAC(std::string_view nodeKeyText, const std::array<uint8_t, 128>& block) {
  crypto::Key32 relayPriv, nodePub, relayPub;
  std::array<uint8_t, 32> nonce;
  // Splits the block at offsets 0, 32, 64 and 96 in the order the header documents.
  std::memcpy(relayPriv.data(), block.data(), 32);
  std::memcpy(nodePub.data(), block.data() + 32, 32);
  std::memcpy(relayPub.data(), block.data() + 64, 32);
  std::memcpy(nonce.data(), block.data() + 96, 32);
  return ProofFrom(relayPriv, nodePub, nodeKeyText, relayPub, nonce);
}

Result<Mac> NodeProof(const crypto::Key32& nodePrivate, std::string_view nodeKeyText, const crypto::Key32& relayPublic,
                      const std::array<uint8_t, 32>& nonce) {
  // The relay's public key is both the X25519 peer and the key placed in the message, matching
  // what handshakeMAC computes with the relay's private key and the node's public key.
  return ProofFrom(nodePrivate, relayPublic, nodeKeyText, relayPublic, nonce);
}

}  // namespace korvel::relay
