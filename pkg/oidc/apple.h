// Sign in with Apple, server to server: the client secret, the token and
// revoke endpoints, and the refresh tokens the server keeps (sealed) so that
// it can revoke them when an account is deleted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/json/fwd.h"
#include "pkg/oidc/endpoints.h"
#include "pkg/oidc/fetcher.h"
#include "pkg/oidc/jose.h"

namespace korvel::oidc {

// Seconds between a client secret's "iat" and its "exp".
inline constexpr int64_t kAppleClientSecretLifetime = 300;

// application/x-www-form-urlencoded, fields in the map's (ascending) order;
// everything but A-Z a-z 0-9 - _ . ~ is escaped, a space as "+".
std::string EncodeForm(const std::map<std::string, std::string>& fields);

class AppleOAuthClient {
 public:
  struct Tokens {
    std::string refreshToken;
    std::string idToken;
  };

  AppleOAuthClient(std::string teamID, std::string keyID, std::string clientID, PKeyPtr key, const Endpoints& endpoints,
                   std::shared_ptr<const Fetcher> fetcher, std::function<Time()> now);

  // An ES256 JWT: header {"alg","kid","typ"}, claims {"aud","exp","iat",
  // "iss","sub"} (keys in that order), exp = iat + 300.
  Result<std::string> ClientSecret(Time now) const;
  // Authorization code for a refresh token and an ID token (both required).
  Result<Tokens> Exchange(std::string_view code) const;
  Status Revoke(std::string_view refreshToken) const;

  const std::string& teamID() const { return teamID_; }
  const std::string& keyID() const { return keyID_; }
  const std::string& clientID() const { return clientID_; }

 private:
  // decode (may be null) receives a 2xx answer's non-empty body as JSON.
  Status postForm(const std::string& endpoint, std::map<std::string, std::string> fields,
                  const std::function<Status(const json::Map&)>& decode) const;

  std::string teamID_, keyID_, clientID_;
  PKeyPtr key_;
  std::string audience_, tokenURL_, revokeURL_;
  std::shared_ptr<const Fetcher> fetcher_;
  std::function<Time()> now_;
};

// Team id, key id, client id and key file must be non-empty after trimming;
// the file's first PEM block must be a PKCS #8 ECDSA P-256 private key.
Result<std::shared_ptr<const AppleOAuthClient>> NewAppleOAuthClient(std::string_view teamID, std::string_view keyID,
                                                                    std::string_view clientID, std::string_view keyFile,
                                                                    const Endpoints& endpoints,
                                                                    std::shared_ptr<const Fetcher> fetcher,
                                                                    std::function<Time()> now = Time::Now);

// Authenticated encryption with a fixed key, the shape of the server's
// account token sealer (which lives above this folder): adapt it to this.
class TokenSealer {
 public:
  virtual ~TokenSealer() = default;
  virtual size_t NonceSize() const = 0;
  // ciphertext ‖ tag; no additional data.
  virtual Result<std::string> Seal(std::string_view nonce, std::string_view plaintext) const = 0;
  virtual Result<std::string> Open(std::string_view nonce, std::string_view sealed) const = 0;
};

class AppleTokenManager {
 public:
  struct Grant {
    std::string refreshToken;
    std::string subject;
  };

  AppleTokenManager(std::shared_ptr<const AppleOAuthClient> client, std::shared_ptr<const TokenSealer> sealer)
      : client_(std::move(client)), sealer_(std::move(sealer)) {}

  // The client's exchange, then the subject of the returned ID token (only
  // decoded: it comes straight from Apple over TLS). A grant whose subject
  // cannot be read is revoked before the error returns, so none stays
  // alive unrecorded.
  Result<Grant> Exchange(std::string_view code) const;
  Status RevokeToken(std::string_view refreshToken) const { return client_->Revoke(refreshToken); }

  // The stored form: unpadded base64url of nonce ‖ ciphertext ‖ tag, with a
  // fresh random nonce.
  Result<std::string> SealRefreshToken(std::string_view refreshToken) const;
  // "invalid encrypted provider token" when the text does not decode or is
  // shorter than a nonce; otherwise the sealer's error, if any.
  Result<std::string> OpenRefreshToken(std::string_view sealed) const;

  const AppleOAuthClient& client() const { return *client_; }
  const TokenSealer& sealer() const { return *sealer_; }

 private:
  std::shared_ptr<const AppleOAuthClient> client_;
  std::shared_ptr<const TokenSealer> sealer_;
};

Result<std::shared_ptr<const AppleTokenManager>> NewAppleTokenManager(std::shared_ptr<const AppleOAuthClient> client,
                                                                      std::shared_ptr<const TokenSealer> sealer);

// The trimmed "sub" claim of a JWT, read without verifying it.
Result<std::string> jwtSubject(std::string_view token);

}  // namespace korvel::oidc
