/*
 * Decodes base64 key text, wraps OpenSSL's X25519 for key agreement and public-key derivation, and
 * makes key pairs from random bytes. ParseBase64Key runs DecodeStdBase64 and then requires exactly
 * 32 bytes; GenerateKeyPair draws a private key and derives its public key with X25519Base. The
 * X25519 functions build short-lived EVP_PKEY objects from raw bytes, freed by the unique_ptr
 * deleters on every return.
 */
#include "pkg/crypto/keys.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/crypto.h"

namespace korvel::crypto {

namespace {

// Maps a character of the standard alphabet to its 6-bit value, and -1 for anything else,
// including '=', '-' and '_'.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error IllegalAt(size_t pos) { return Error(fmt::format("illegal base64 data at input byte {}", pos)); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

}  // namespace

std::string_view AsBytes(const Key32& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

Result<std::string> DecodeStdBase64(std::string_view text) {
  // Line breaks are skipped, as MIME-style base64 may carry them; error
  // offsets still refer to the text as given.
  std::string s;
  // at[j] is the offset in text of the j-th kept character; the final extra entry, text.size(),
  // lets an error point just past the last character.
  std::vector<size_t> at;
  s.reserve(text.size());
  at.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    s.push_back(text[i]);
    at.push_back(i);
  }
  at.push_back(text.size());
  std::string out;
  out.reserve(s.size() / 4 * 3);
  size_t i = 0;
  while (i < s.size()) {
    // Example: 43 characters leave 3 at i = 40, so the error names input byte 40.
    if (i + 4 > s.size()) return Fail(IllegalAt(at[i]));  // quantum cut short
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        // Padding may fill only the last one or two places of a quantum: in "A===" the error names
        // the first '='.
        if (k < 2) return Fail(IllegalAt(at[i + k]));
        for (size_t r = k; r < 4; ++r) {
          if (s[i + r] != '=') return Fail(IllegalAt(at[i + r]));
        }
        pad = 4 - k;
        // A padded quantum must end the input; anything after it is reported at its first
        // character.
        if (i + 4 != s.size()) return Fail(IllegalAt(at[i + 4]));
        break;
      }
      v[k] = Base64Value(c);
      if (v[k] < 0) return Fail(IllegalAt(at[i + k]));
    }
    uint32_t n = 0;
    // The 4 - pad values fill six bits each from bit 18 down: "TWE=" gives 19, 22, 4, so n =
    // 0x4D6100, and pad 1 keeps the top two bytes 0x4D 0x61.
    for (size_t k = 0; k < 4 - pad; ++k) n |= static_cast<uint32_t>(v[k]) << (18 - 6 * k);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    i += 4;
  }
  return out;
}

Result<Key32> ParseBase64Key(std::string_view text) {
  auto raw = DecodeStdBase64(text);
  // The decoder's error is kept as the cause, so callers can still reach its own message.
  if (!raw) return Fail(Error::WithCause("invalid base64: " + raw.error().message(), raw.error()));
  if (raw->size() != 32) return Fail(fmt::format("invalid key length: got {}, want 32", raw->size()));
  Key32 k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

Result<Key32> X25519(const Key32& scalar, const Key32& point) {
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> pub(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  if (!priv || !pub) return Fail("x25519: cannot load key");
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return Fail("x25519: cannot start key agreement");
  // The library refuses a low-order point by itself on some versions; treat
  // that as the all-zero result so every caller handles it the same way.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), pub.get(), 0) != 1) return Fail("x25519: cannot use peer key");
  Key32 out{};
  size_t len = out.size();
  // A failed derivation yields the all-zero key, not an error, so callers meet one value for a
  // low-order result.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    out.fill(0);
    return out;
  }
  if (len != out.size()) return Fail("x25519: unexpected output length");
  return out;
}

Result<Key32> X25519Base(const Key32& scalar) {
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  if (!priv) return Fail("x25519: cannot load key");
  Key32 out{};
  size_t len = out.size();
  // The public key is read out of the loaded private key; a length other than 32 counts as
  // failure.
  if (EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) != 1 || len != out.size())
    return Fail("x25519: cannot compute public key");
  return out;
}

Result<KeyPair> GenerateKeyPair() {
  KeyPair kp;
  // The random bytes are stored unclamped; X25519 clamps the scalar each time it is used.
  if (auto st = RandomBytes(kp.PrivateKey.data(), kp.PrivateKey.size()); !st)
    return Fail(Error::WithCause("failed to generate random bytes: " + st.error().message(), st.error()));
  auto pub = X25519Base(kp.PrivateKey);
  if (!pub) return Fail(pub.error());
  kp.PublicKey = *pub;
  return kp;
}

}  // namespace korvel::crypto
