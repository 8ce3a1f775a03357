// Sealing of secrets kept at rest (operators' authenticator secrets, the
// refresh tokens of identity providers) under KORVEL_ACCOUNT_TOKEN_KEY.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace korvel::server {

// Authenticated encryption with a fixed key (AES-256-GCM for the account
// token sealer). Safe for concurrent use.
class AEAD {
 public:
  virtual ~AEAD() = default;
  virtual size_t NonceSize() const = 0;
  virtual size_t Overhead() const = 0;
  // ciphertext ‖ tag; no additional data.
  virtual Result<std::string> Seal(std::string_view nonce, std::string_view plaintext) const = 0;
  // Fails when the tag does not authenticate.
  virtual Result<std::string> Open(std::string_view nonce, std::string_view sealed) const = 0;
};

// The sealer of KORVEL_ACCOUNT_TOKEN_KEY: 32 bytes as unpadded base64url
// (surrounding white space ignored). Also seals Apple refresh tokens.
Result<std::shared_ptr<const AEAD>> NewAccountTokenSealer(std::string_view keyText);

}  // namespace korvel::server
