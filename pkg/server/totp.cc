/*
 * Implements authenticator codes. Secrets are random bytes in unpadded Base32, decoded back by
 * decodeTOTPSecret and turned into six-digit codes per 30-second step by totpCodeForStep.
 * matchTOTP checks a code against the steps around a given time, and OTPAuthURI builds the URI an
 * authenticator app scans.
 */
#include "pkg/server/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"

namespace korvel::server {

namespace {

constexpr const char* kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::optional<std::string> base32DecodeRaw(std::string_view in) {
  size_t rem = in.size() % 8;
  // Each character carries 5 bits; remainders 1, 3 and 6 leave 5 or more bits that fill no byte
  // and are refused. For example, 3 characters give 15 bits: one byte and 7 left over.
  if (rem == 1 || rem == 3 || rem == 6) return std::nullopt;
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Go's url.PathEscape / url.QueryEscape, which authenticator apps expect.
std::string escape(std::string_view s, bool query) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~';
    if (!query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) keep = true;
    if (keep) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      // Anything else becomes %XX per byte, so UTF-8 text is escaped byte by byte.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string Base32EncodeRaw(std::string_view bytes) {
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(acc >> bits) & 31];
    }
  }
  // Leftover bits are padded with zeros on the right; the single byte 0xFF gives '7' from its top
  // five bits, then 111 followed by 00 (28, '4'), so "74".
  if (bits > 0) out += kBase32Alphabet[(acc << (5 - bits)) & 31];
  return out;
}

Result<std::string> GenerateTOTPSecret() {
  auto b = RandomBytes(20);
  if (!b) return Fail(Error::Wrap("operator: generate TOTP secret", b.error()));
  return Base32EncodeRaw(*b);
}

Result<std::string> decodeTOTPSecret(std::string_view secret) {
  std::string s = TrimSpace(secret);
  // Spaces between groups, lower case and trailing '=' padding are all accepted and removed before
  // decoding; an empty key is refused.
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  while (!s.empty() && s.back() == '=') s.pop_back();
  auto key = base32DecodeRaw(s);
  if (!key || key->empty()) return Fail("operator: TOTP secret is not base32");
  return *key;
}

std::string totpCodeForStep(std::string_view key, int64_t step) {
  unsigned char counter[8];
  auto u = static_cast<uint64_t>(step);
  // The step becomes the HMAC message as an 8-byte big-endian counter.
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(u & 0xFF);
    u >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac, &macLen);
  // The last byte's low nibble picks an offset from 0 to 15, so at most index 18 of SHA-1's 20
  // bytes is read. The four bytes there, with the top bit cleared, form a 31-bit number; its value
  // mod 10^6 is zero-padded, so 1234 gives "001234".
  unsigned offset = mac[macLen - 1] & 0x0F;
  uint32_t v = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
               (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  return fmt::format("{:06d}", v % 1000000);
}

std::pair<int64_t, bool> matchTOTP(std::string_view secret, std::string_view code, Time t) {
  auto key = decodeTOTPSecret(secret);
  if (!key) return {0, false};
  int64_t unix = t.Unix();
  // Floor division keeps negative times in the right step: unix -1 gives step -1 and -31 gives -2.
  int64_t T = unix >= 0 ? unix / 30 : -((-unix + 29) / 30);
  int64_t step = 0;
  bool matched = false;
  // Every candidate is computed and compared so that the time taken does not
  // depend on which one matches.
  for (int64_t s = T - 1; s <= T + 1; ++s) {
    if (ConstantTimeEqual(totpCodeForStep(*key, s), code)) {
      step = s;
      matched = true;
    }
  }
  return {step, matched};
}

std::string OTPAuthURI(std::string_view issuer, std::string_view username, std::string_view secret) {
  return fmt::format("otpauth://totp/{}:{}?algorithm=SHA1&digits=6&issuer={}&period=30&secret={}",
                     escape(issuer, false), escape(username, false), escape(issuer, true), escape(secret, true));
}

}  // namespace korvel::server
