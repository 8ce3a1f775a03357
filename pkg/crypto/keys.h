// Curve25519 keys as both programs handle them: node keys arrive as standard
// base64 text, and the relay makes a fresh key pair for every handshake.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel::crypto {

using Key32 = std::array<uint8_t, 32>;

struct KeyPair {
  Key32 PrivateKey{};  // as drawn from the random source; X25519 clamps it itself
  Key32 PublicKey{};
};

// Standard padded base64 of exactly 32 bytes. Errors: "invalid base64: ..."
// (wrapping the decoder's error) or "invalid key length: got N, want 32".
Result<Key32> ParseBase64Key(std::string_view text);

Result<KeyPair> GenerateKeyPair();

// X25519(scalar, point) per RFC 7748. Fails only when the library does; an
// all-zero result (low-order point) is returned as is for the caller to judge.
Result<Key32> X25519(const Key32& scalar, const Key32& point);

// The public key of a private key: X25519(private, 9).
Result<Key32> X25519Base(const Key32& scalar);

std::string_view AsBytes(const Key32& k);

// Strict standard base64 with padding. On failure the error names the first
// offending input byte, like "illegal base64 data at input byte 40".
Result<std::string> DecodeStdBase64(std::string_view text);

}  // namespace korvel::crypto
