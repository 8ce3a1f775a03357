// Where the identity providers live. The real addresses are the defaults;
// each can be replaced through the environment (read once at start) so that
// end-to-end tests and staging set-ups can point the server at stand-ins.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::oidc {

inline constexpr std::string_view kEnvGoogleIssuer = "KORVEL_GOOGLE_ISSUER";
inline constexpr std::string_view kEnvGoogleJWKSURL = "KORVEL_GOOGLE_JWKS_URL";
inline constexpr std::string_view kEnvAppleIssuer = "KORVEL_APPLE_ISSUER";
inline constexpr std::string_view kEnvAppleJWKSURL = "KORVEL_APPLE_JWKS_URL";
inline constexpr std::string_view kEnvAppleTokenURL = "KORVEL_APPLE_TOKEN_URL";
inline constexpr std::string_view kEnvAppleRevokeURL = "KORVEL_APPLE_REVOKE_URL";

inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";

struct Endpoints {
  std::string googleIssuer{kGoogleIssuer};
  std::string googleJWKSURL = "https://www.googleapis.com/oauth2/v3/certs";
  // Also the audience of the Apple client secret.
  std::string appleIssuer = "https://appleid.apple.com";
  std::string appleJWKSURL = "https://appleid.apple.com/auth/keys";
  std::string appleTokenURL = "https://appleid.apple.com/auth/token";
  std::string appleRevokeURL = "https://appleid.apple.com/auth/revoke";
  // The variables that replaced a default, as NAME=value, for the start-up
  // log: an address left over from a test set-up must not go unnoticed.
  std::vector<std::string> replaced;
};

// The defaults, each replaced by its variable when that is non-empty after
// trimming.
Endpoints EndpointsFromEnv();
// The same over any lookup (nullopt: unset), so tests need not touch the
// process environment.
Endpoints EndpointsFromEnv(const std::function<std::optional<std::string>(std::string_view name)>& lookup);

}  // namespace korvel::oidc
