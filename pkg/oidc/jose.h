// The small part of JOSE that ID tokens and the Apple client secret need:
// public keys from a JSON Web Key Set (RSA, EC P-256), compact JWS parsing,
// RS256/ES256 verification and ES256 signing.
//
// Deliberately narrow: a token may only be RS256 over an RSA key or ES256
// over a P-256 key. "none", HMAC and every other algorithm are refused
// before any key is looked at, so a public key can never be misused as an
// HMAC secret, and a key is never used with an algorithm of another type.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "pkg/base/error.h"

namespace korvel::oidc {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

enum class KeyType { kRSA, kP256 };

// "RSA" or "EC P-256", for messages.
std::string_view KeyTypeName(KeyType t);

// A verification key. Immutable; safe to share between threads.
class PublicKey {
 public:
  PublicKey(std::string kid, KeyType type, PKeyPtr key) : kid_(std::move(kid)), type_(type), key_(std::move(key)) {}
  const std::string& kid() const { return kid_; }
  KeyType type() const { return type_; }
  // RS256 (PKCS #1 v1.5, SHA-256) for RSA keys, ES256 (SHA-256, signature
  // as 64 bytes r ‖ s) for P-256 keys.
  Status Verify(std::string_view signingInput, std::string_view signature) const;

 private:
  std::string kid_;
  KeyType type_;
  PKeyPtr key_;
};

using KeyMap = std::map<std::string, std::shared_ptr<const PublicKey>, std::less<>>;

// Parses a JSON Web Key Set. Keys of other types or curves, keys marked for
// another use or algorithm, RSA keys under 2048 bits and keys without a kid
// are skipped. A body that is not a key set, a usable-looking key with bad
// parameters, two keys with one kid, or a set with no usable key at all is
// an error (the caller keeps what it had).
Result<KeyMap> ParseJWKS(std::string_view body);

// A compact JWS whose header passed the algorithm rules; not yet verified.
struct CompactJWS {
  std::string alg;           // "RS256" or "ES256"
  std::string kid;           // non-empty
  std::string signingInput;  // header "." payload, as received
  std::string payload;       // decoded
  std::string signature;     // decoded
};

Result<CompactJWS> ParseCompactJWS(std::string_view token);

// The algorithm must belong to the key's type; then the signature.
Status VerifyJWS(const CompactJWS& jws, const PublicKey& key);

// ES256 over signingInput with a P-256 private key: 64 bytes r ‖ s, each
// left-padded to 32 bytes. Randomised ECDSA.
Result<std::string> SignES256(EVP_PKEY* key, std::string_view signingInput);

// Unpadded base64url as JOSE writes it (strict: no padding, no white space).
std::optional<std::string> DecodeSegment(std::string_view s);

// The newest OpenSSL error as text, clearing the thread's error queue.
std::string TakeOpenSSLError();

}  // namespace korvel::oidc
