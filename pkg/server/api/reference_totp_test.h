// For the API's tests: one-time codes computed from the Base32 secret by
// RFC 6238 (HMAC-SHA-1, 30-second steps, six digits) without the server's
// own code, so a fault there cannot hide itself.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "pkg/base/time.h"

namespace korvel::api {

inline std::string TOTP(const std::string& base32, Time t) {
  std::string key;
  uint32_t buf = 0;
  int bits = 0;
  for (char ch : base32) {
    const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    const char* p = std::strchr(alpha, std::toupper(static_cast<unsigned char>(ch)));
    if (!p || ch == '=') continue;
    buf = buf << 5 | static_cast<uint32_t>(p - alpha);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      key += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  uint64_t step = static_cast<uint64_t>(t.Unix() / 30);
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) msg[i] = static_cast<unsigned char>(step & 0xFF), step >>= 8;
  unsigned char mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, 8, mac, &len);
  int off = mac[19] & 0x0F;
  uint32_t bin = (mac[off] & 0x7F) << 24 | mac[off + 1] << 16 | mac[off + 2] << 8 | mac[off + 3];
  return fmt::format("{:06d}", bin % 1000000);
}

}  // namespace korvel::api
