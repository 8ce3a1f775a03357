#include "pkg/oidc/endpoints.h"

#include <cstdlib>

#include "pkg/base/strings.h"

namespace korvel::oidc {

Endpoints EndpointsFromEnv(const std::function<std::optional<std::string>(std::string_view name)>& lookup) {
  Endpoints e;
  auto set = [&](std::string_view name, std::string& field) {
    auto v = lookup(name);
    if (!v) return;
    std::string t = TrimSpace(*v);
    if (t.empty()) return;
    e.replaced.push_back(std::string(name) + "=" + t);
    field = std::move(t);
  };
  set(kEnvGoogleIssuer, e.googleIssuer);
  set(kEnvGoogleJWKSURL, e.googleJWKSURL);
  set(kEnvAppleIssuer, e.appleIssuer);
  set(kEnvAppleJWKSURL, e.appleJWKSURL);
  set(kEnvAppleTokenURL, e.appleTokenURL);
  set(kEnvAppleRevokeURL, e.appleRevokeURL);
  return e;
}

Endpoints EndpointsFromEnv() {
  return EndpointsFromEnv([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace korvel::oidc
