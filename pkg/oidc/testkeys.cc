/*
 * Builds throwaway RSA and EC keys through OpenSSL, exports their public halves as JWK maps and
 * their private halves as PEM, and signs compact JWS tokens (RS256, ES256, HS256) by calling
 * OpenSSL directly, so the tests do not depend on the verifier's own crypto. MemoryFetcher stands
 * in for the network. Serve and FailWith fill a map of answers keyed by URL, and Get and Post read
 * that map under one mutex, counting each Get and recording each Post. Close and Open let a test
 * hold every Get until it releases them. An OpenSSL failure at any of the checked steps aborts the
 * process through Die instead of returning an error.
 */
#include "pkg/oidc/testkeys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/base/strings.h"

namespace korvel::oidc::testing {

namespace {

// Aborts instead of returning a Result, because a helper that cannot build its key or signature
// leaves the test nothing meaningful to check.
[[noreturn]] void Die(const char* what) {
  fprintf(stderr, "test key helper: %s\n", what);
  std::abort();
}

// Reads a named big-number parameter as unsigned big-endian bytes. With pad zero, the length is
// the number's minimal byte count. With pad set, BN_bn2binpad left-fills zeros to exactly that
// width, which EC coordinates need: a P-256 x whose top byte is zero must still be 32 bytes.
std::string BNParam(EVP_PKEY* k, const char* name, size_t pad = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) Die(name);
  size_t n = pad ? pad : static_cast<size_t>(BN_num_bytes(bn));
  std::string out(n, '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) < 0) Die("bn2binpad");
  BN_free(bn);
  return out;
}

// When traditional is set, the key is written in the algorithm-specific PEM form ("EC PRIVATE KEY"
// for EC keys); otherwise it is written as PKCS#8 "PRIVATE KEY". Both forms are written
// unencrypted into a memory BIO.
std::string PEMOf(EVP_PKEY* k, bool traditional) {
  BIO* b = BIO_new(BIO_s_mem());
  int ok = traditional ? PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr)
                       : PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) Die("PEM write");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // BIO_get_mem_data only points into the BIO's own buffer, so the bytes are copied here before
  // BIO_free releases them.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

// The last field marks the key as RSA, and both JWK and Sign branch on it; bits defaults to 2048
// in the header.
TestKey NewRSAKey(std::string kid, int bits) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (!k) Die("RSA keygen");
  return TestKey{std::move(kid), PKeyPtr(k), true};
}

TestKey NewECKey(std::string kid, const char* curve) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  if (!k) Die("EC keygen");
  return TestKey{std::move(kid), PKeyPtr(k), false};
}

// For RSA, n and e are given at their minimal length. For EC, the coordinate width is the key's
// bit size rounded up to whole bytes: 256 bits gives (256+7)/8 = 32 and "P-256", 384 gives 48, and
// 521 gives 66, which falls through to "P-521".
json::Map TestKey::JWK() const {
  if (rsa)
    return {{"kty", "RSA"},
            {"kid", kid},
            {"n", B64(BNParam(key.get(), OSSL_PKEY_PARAM_RSA_N))},
            {"e", B64(BNParam(key.get(), OSSL_PKEY_PARAM_RSA_E))}};
  size_t size = static_cast<size_t>((EVP_PKEY_get_bits(key.get()) + 7) / 8);
  return {{"kty", "EC"},
          {"kid", kid},
          {"crv", size == 32   ? "P-256"
                  : size == 48 ? "P-384"
                               : "P-521"},
          {"x", B64(BNParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, size))},
          {"y", B64(BNParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, size))}};
}

std::string TestKey::PrivatePKCS8() const { return PEMOf(key.get(), false); }
std::string TestKey::PrivateSEC1() const { return PEMOf(key.get(), true); }

// Wraps the given JWK maps, in order, in a {"keys": [...]} document and serialises it as a string
// ready to be served.
std::string JWKS(const std::vector<json::Map>& keys) {
  json::Map doc = {{"keys", json::Map::array()}};
  for (const auto& k : keys) doc["keys"].push_back(k);
  return doc.dump();
}

std::string B64(std::string_view s) { return Base64URLEncodeRaw(s); }

// Each part is the map's dump() encoded as unpadded base64url. A signature covers exactly these
// bytes, so re-serialising a map differently would break it.
std::string SigningInput(const json::Map& header, const json::Map& claims) {
  return B64(header.dump()) + "." + B64(claims.dump());
}

// EVP_DigestSign yields a DER-encoded ECDSA signature, but JWS wants r and s as fixed-width
// big-endian halves. The DER is therefore parsed, and each integer is left-padded to size bytes,
// giving 64 bytes for P-256. The first DigestSign call, with a null buffer, only reports the
// maximum length.
std::string RawECDSA(EVP_PKEY* key, std::string_view data, size_t size) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    Die("ecdsa init");
  std::string der(len, '\0');
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    Die("ecdsa sign");
  EVP_MD_CTX_free(md);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  std::string out(2 * size, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), o, static_cast<int>(size));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), o + size, static_cast<int>(size));
  ECDSA_SIG_free(sig);
  return out;
}

// Performs the reverse conversion. Only a 64-byte r‖s is accepted. Each 32-byte half becomes a
// BIGNUM, and the pair is re-encoded as DER for a SHA-256 EVP_DigestVerify. ECDSA_SIG_set0 takes
// ownership of both BIGNUMs, so freeing s frees them too.
bool VerifyRawECDSA(EVP_PKEY* key, std::string_view data, std::string_view sig) {
  if (sig.size() != 64) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(n), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

// EC keys go through RawECDSA at its default 32-byte width. RSA keys use SHA-256 with the same
// two-call DigestSign pattern, and the buffer is then shrunk to the length actually written.
std::string Sign(const TestKey& key, const json::Map& header, const json::Map& claims) {
  std::string input = SigningInput(header, claims);
  if (!key.rsa) return input + "." + B64(RawECDSA(key.key.get(), input));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.key.get()) != 1 ||
      EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    Die("rsa init");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    Die("rsa sign");
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return input + "." + B64(sig);
}

// Computes HMAC-SHA-256 keyed with the raw secret bytes; n receives the 32-byte MAC length.
std::string SignHS256(std::string_view secret, const json::Map& header, const json::Map& claims) {
  std::string input = SigningInput(header, claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &n);
  return input + "." + B64(std::string_view(reinterpret_cast<const char*>(mac), n));
}

// Replaces any earlier answer for this URL, including a failure set by FailWith.
void MemoryFetcher::Serve(const std::string& url, int status, std::string body) {
  std::lock_guard l(mu_);
  answers_[url] = Answer{status, std::move(body), ""};
}

// Answer_ reports the message as a failure whenever error is non-empty, so the status and body
// stored here are never returned.
void MemoryFetcher::FailWith(const std::string& url, std::string message) {
  std::lock_guard l(mu_);
  answers_[url] = Answer{0, "", std::move(message)};
}

void MemoryFetcher::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
}

// Notifies after releasing the lock, so Gets woken here can take the mutex at once.
void MemoryFetcher::Open() {
  {
    std::lock_guard l(mu_);
    closed_ = false;
  }
  cv_.notify_all();
}

// The caller must hold mu_. A URL with no answer fails with a message naming it, and the body is
// cut to maxBody bytes, as a size-limited client would cut it.
Result<httpclient::Response> MemoryFetcher::Answer_(const std::string& url, size_t maxBody) const {
  auto it = answers_.find(url);
  if (it == answers_.end()) return Fail("no answer for " + url);
  if (!it->second.error.empty()) return Fail(it->second.error);
  return httpclient::Response{it->second.status, it->second.body.substr(0, maxBody)};
}

// The count is raised before waiting, so a test can see how many Gets are held while the fetcher
// is closed. The answer is looked up only after release, so a Serve call made while closed decides
// what the held Gets return.
Result<httpclient::Response> MemoryFetcher::Get(const std::string& url, size_t maxBody) const {
  std::unique_lock l(mu_);
  ++gets_[url];
  cv_.notify_all();
  cv_.wait(l, [&] { return !closed_; });
  return Answer_(url, maxBody);
}

Result<httpclient::Response> MemoryFetcher::Post(const std::string& url, const std::string& contentType,
                                                 const std::string& body, size_t maxBody) const {
  // Unlike Get, Post never waits on Close.
  std::lock_guard l(mu_);
  posts_.push_back(Posted{url, contentType, body});
  return Answer_(url, maxBody);
}

// Returns zero for a URL that was never fetched.
int MemoryFetcher::gets(const std::string& url) const {
  std::lock_guard l(mu_);
  auto it = gets_.find(url);
  return it == gets_.end() ? 0 : it->second;
}

// Returns a copy taken under the lock, so the caller can read it while other threads keep posting.
std::vector<MemoryFetcher::Posted> MemoryFetcher::posts() const {
  std::lock_guard l(mu_);
  return posts_;
}

}  // namespace korvel::oidc::testing
