/*
 * Thin wrappers over OpenSSL: random bytes from RAND_bytes, from which the hex string and the UUID
 * are built, plus SHA-256 digests, HMAC-SHA256 and a byte comparison without an early exit. A
 * failing random source comes back as an Error everywhere except NewUUID, which aborts instead.
 */
#include "pkg/base/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "pkg/base/strings.h"

namespace korvel {

Status RandomBytes(void* out, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    // The message carries OpenSSL's oldest queued error code as a number.
    return Fail("crypto/rand: random source failed: " + std::to_string(ERR_get_error()));
  }
  return {};
}

Result<std::string> RandomBytes(size_t n) {
  std::string s(n, '\0');
  if (auto st = RandomBytes(s.data(), n); !st) return Fail(st.error());
  return s;
}

Result<std::string> RandomHex32() {
  auto b = RandomBytes(32);
  if (!b) return Fail(b.error());
  return HexEncode(*b);
}

std::string NewUUID() {
  unsigned char b[16];
  if (!RandomBytes(b, sizeof b)) {
    // Without randomness no identifier is safe to hand out.
    std::abort();
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10; for example, 0xAB in
  // byte 6 becomes 0x4B and 0xFF in byte 8 becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  // The 32 hex characters are cut 8-4-4-4-12 and joined by four hyphens, giving the 36-character
  // form.
  std::string h = HexEncode(std::string_view(reinterpret_cast<char*>(b), 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string Sha256(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  // Every byte pair is XORed into one accumulator with no early return, so any difference leaves
  // acc nonzero.
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace korvel
