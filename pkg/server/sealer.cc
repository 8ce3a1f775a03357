/*
 * Builds the AES-256-GCM sealer for account tokens. NewAccountTokenSealer decodes and
 * length-checks the key and hands out a shared, read-only AESGCM. Seal and Open each create a
 * fresh OpenSSL cipher context per call, so the only state shared between calls is the immutable
 * key. Both require a 12-byte nonce and lay data out as ciphertext followed by a 16-byte tag.
 */
#include "pkg/server/sealer.h"

#include <openssl/evp.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"

namespace korvel::server {

namespace {

class AESGCM final : public AEAD {
 public:
  // AES-256 needs a 32-byte key; NewAccountTokenSealer, the only constructor call in this file,
  // checks that length.
  explicit AESGCM(std::string key) : key_(std::move(key)) {}
  size_t NonceSize() const override { return 12; }
  size_t Overhead() const override { return 16; }

  Result<std::string> Seal(std::string_view nonce, std::string_view plaintext) const override {
    if (nonce.size() != NonceSize()) return Fail("aes-gcm: incorrect nonce length");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return Fail("aes-gcm: cannot allocate cipher context");
    // Room for the ciphertext, which GCM makes as long as the plaintext, plus the tag written
    // right after it.
    std::string out(plaintext.size() + Overhead(), '\0');
    int len = 0, fin = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(Overhead()), o + len + fin) != 1)
      return Fail("aes-gcm: seal failed");
    // GCM's final step emits no further bytes, so len + fin is the plaintext size; a 10-byte
    // plaintext yields 10 + 16 = 26 bytes.
    out.resize(static_cast<size_t>(len + fin) + Overhead());
    return out;
  }

  Result<std::string> Open(std::string_view nonce, std::string_view sealed) const override {
    if (nonce.size() != NonceSize()) return Fail("aes-gcm: incorrect nonce length");
    // Too short to hold a tag; reported with the same message as a bad tag, so callers see a
    // single kind of failure.
    if (sealed.size() < Overhead()) return Fail("aes-gcm: message authentication failed");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return Fail("aes-gcm: cannot allocate cipher context");
    size_t n = sealed.size() - Overhead();
    // The tag is the last 16 bytes; it is copied because the control call that sets it takes a
    // non-const pointer.
    std::string tag(sealed.substr(n));
    std::string out(n + 1, '\0');  // never a zero-length buffer
    int len = 0, fin = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The expected tag is set after the ciphertext is fed and before the final call, which is
    // where it is checked; any failure in the chain, including a mismatch, discards the decrypted
    // bytes.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                          static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1)
      return Fail("aes-gcm: message authentication failed");
    out.resize(static_cast<size_t>(len + fin));
    return out;
  }

 private:
  std::string key_;
};

}  // namespace

Result<std::shared_ptr<const AEAD>> NewAccountTokenSealer(std::string_view keyText) {
  auto key = Base64URLDecodeRaw(TrimSpace(keyText));
  // 32 bytes in unpadded base64url is 43 characters (258 bits, the last 2 unused); any other
  // decoded length is refused.
  if (!key || key->size() != 32) return Fail("account token key must be 32 bytes encoded as unpadded base64url");
  return std::shared_ptr<const AEAD>(std::make_shared<AESGCM>(std::move(*key)));
}

}  // namespace korvel::server
