#include "pkg/oidc/endpoints.h"

#include <gtest/gtest.h>

#include <map>

namespace korvel::oidc {
namespace {

TEST(Endpoints, DefaultsAreTheRealProviders) {
  Endpoints e = EndpointsFromEnv([](std::string_view) { return std::nullopt; });
  EXPECT_EQ(e.googleIssuer, "https://accounts.google.com");
  EXPECT_EQ(e.googleJWKSURL, "https://www.googleapis.com/oauth2/v3/certs");
  EXPECT_EQ(e.appleIssuer, "https://appleid.apple.com");
  EXPECT_EQ(e.appleJWKSURL, "https://appleid.apple.com/auth/keys");
  EXPECT_EQ(e.appleTokenURL, "https://appleid.apple.com/auth/token");
  EXPECT_EQ(e.appleRevokeURL, "https://appleid.apple.com/auth/revoke");
}

TEST(Endpoints, EachVariableReplacesItsOwnFieldWhenNotBlank) {
  struct Case {
    std::string_view var;
    std::string Endpoints::*field;
  } cases[] = {
      {"KORVEL_GOOGLE_ISSUER", &Endpoints::googleIssuer},    {"KORVEL_GOOGLE_JWKS_URL", &Endpoints::googleJWKSURL},
      {"KORVEL_APPLE_ISSUER", &Endpoints::appleIssuer},      {"KORVEL_APPLE_JWKS_URL", &Endpoints::appleJWKSURL},
      {"KORVEL_APPLE_TOKEN_URL", &Endpoints::appleTokenURL}, {"KORVEL_APPLE_REVOKE_URL", &Endpoints::appleRevokeURL},
  };
  const Endpoints defaults;
  for (const auto& c : cases) {
    for (const auto& [value, want] : std::map<std::string, std::string>{
             {"  https://127.0.0.1:8443/x \n", "https://127.0.0.1:8443/x"}, {"", ""}, {" \t", ""}}) {
      Endpoints e = EndpointsFromEnv([&](std::string_view name) -> std::optional<std::string> {
        if (name == c.var) return value;
        return std::nullopt;
      });
      for (const auto& other : cases) {
        if (other.field == c.field && !want.empty()) {
          EXPECT_EQ(e.*other.field, want) << c.var;
        } else {
          EXPECT_EQ(e.*other.field, defaults.*other.field) << c.var << " set to \"" << value << "\"";
        }
      }
    }
  }
}

TEST(Endpoints, ReadsTheProcessEnvironment) {
  ::setenv("KORVEL_APPLE_TOKEN_URL", " https://stand-in.test/token ", 1);
  ::setenv("KORVEL_GOOGLE_ISSUER", "", 1);
  Endpoints e = EndpointsFromEnv();
  ::unsetenv("KORVEL_APPLE_TOKEN_URL");
  ::unsetenv("KORVEL_GOOGLE_ISSUER");
  EXPECT_EQ(e.appleTokenURL, "https://stand-in.test/token");
  EXPECT_EQ(e.googleIssuer, "https://accounts.google.com");
}

}  // namespace
}  // namespace korvel::oidc
