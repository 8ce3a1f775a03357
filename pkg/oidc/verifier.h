// Verification of Google and Apple ID tokens presented by end users.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/oidc/endpoints.h"
#include "pkg/oidc/fetcher.h"
#include "pkg/oidc/keyset.h"

namespace korvel::oidc {

// Who signed in, as every provider (and the e-mail code sign-in) reports it.
struct ExternalIdentity {
  std::string Provider;  // "google", "apple" or "email"
  std::string Subject;
  std::string Email;  // trimmed, lower-case
  bool EmailVerified = false;
  std::string DisplayName;
};

// What the account API holds; absent when no provider is configured.
class IdentityTokenVerifier {
 public:
  virtual ~IdentityTokenVerifier() = default;
  virtual Result<ExternalIdentity> Verify(std::string_view provider, std::string_view idToken,
                                          std::string_view nonce) const = 0;
};

// How far in the future a token's "nbf" and "iat" may lie before it is
// refused as not yet valid. Providers and this server keep their clocks by
// NTP, but a server whose clock lags would otherwise refuse every fresh
// token; five minutes is the customary tolerance and is harmless here:
// the check only stops tokens minted for later use, while "exp" (checked
// without tolerance) still bounds every token's life.
inline constexpr Duration kClockSkew = std::chrono::minutes(5);

// A verified ID token: the standard claims checked, the rest as JSON.
struct IDToken {
  std::string issuer;
  std::string subject;
  std::vector<std::string> audience;
  Time expiry;
  std::string claims;  // the payload, for the caller's own claims
};

// One provider's OpenID Connect ID-token verifier: signature against the
// provider's key set (RS256 or ES256 only), "iss" equal to the issuer,
// "aud" (a string or an array) containing the client id, "exp" after now,
// "nbf" and "iat" (when present) no later than now + kClockSkew, "sub" a
// non-empty string.
class TokenVerifier {
 public:
  TokenVerifier(std::string issuer, std::string clientID, std::shared_ptr<KeySet> keys,
                std::function<Time()> now = Time::Now);
  Result<IDToken> Verify(std::string_view token) const;
  const std::string& issuer() const { return issuer_; }
  const std::string& clientID() const { return clientID_; }
  KeySet& keys() const { return *keys_; }

 private:
  std::string issuer_, clientID_;
  std::shared_ptr<KeySet> keys_;
  std::function<Time()> now_;
};

struct VerifierOptions {
  std::function<Time()> now = Time::Now;  // token times and the refetch rule
  Duration minRefetch = std::chrono::minutes(1);
  Duration refreshEvery = std::chrono::hours(1);
  Duration retryAfterFailure = std::chrono::minutes(1);
};

// A table from provider name ("google", "apple") to its verifier.
class NativeOIDCVerifier final : public IdentityTokenVerifier {
 public:
  explicit NativeOIDCVerifier(std::map<std::string, std::unique_ptr<TokenVerifier>, std::less<>> providers)
      : providers_(std::move(providers)) {}
  // At least one provider configured.
  bool Configured() const { return !providers_.empty(); }
  Result<ExternalIdentity> Verify(std::string_view provider, std::string_view idToken,
                                  std::string_view nonce) const override;
  // The provider's verifier (its key set's counters for metrics), or null.
  const TokenVerifier* provider(std::string_view name) const;

 private:
  std::map<std::string, std::unique_ptr<TokenVerifier>, std::less<>> providers_;
};

// Each client id is trimmed; a provider is configured (and its key set
// fetched, in the background) only when its id is non-empty.
std::shared_ptr<NativeOIDCVerifier> NewNativeOIDCVerifier(std::string_view googleClientID,
                                                          std::string_view appleClientID, const Endpoints& endpoints,
                                                          std::shared_ptr<const Fetcher> fetcher,
                                                          VerifierOptions opts = {});

}  // namespace korvel::oidc
