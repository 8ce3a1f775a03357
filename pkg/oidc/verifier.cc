/*
 * Checks an OpenID Connect ID token for one provider and turns a verified token into an
 * ExternalIdentity. TokenVerifier::Verify parses the compact JWS, picks the key by kid from its
 * KeySet and checks the signature. It then checks the payload is an object and checks iss, aud,
 * exp, nbf, iat and sub in that order, stopping at the first failure. NativeOIDCVerifier maps a
 * normalised provider name to its TokenVerifier, wraps that verifier's errors, reads the profile
 * claims and compares the nonce. NewNativeOIDCVerifier builds one TokenVerifier with its own
 * KeySet for each provider that has a non-empty client id; all of them share one fetcher and one
 * clock.
 */
#include "pkg/oidc/verifier.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/json/json.h"

namespace korvel::oidc {

namespace {

// Uses fractional Unix seconds, so claim times compare with sub-second precision.
double Seconds(Time t) { return static_cast<double>(t.Unix()) + t.Nanos() / 1e9; }

// The calendar's range (years 1 to 9999): a claim may carry any number, and
// converting one beyond int64_t would be undefined.
constexpr double kMinSeconds = -62135596800.0, kMaxSeconds = 253402300799.0;

// Clamping first keeps the int64_t cast defined for inputs such as 1e300 or -1e300. For example,
// 1.25 gives whole 1 and 250000000 nanoseconds. A negative input such as -0.5 floors to -1 with
// 500000000 nanoseconds, so the nanosecond part is never negative.
Time FromSeconds(double s) {
  s = std::clamp(s, kMinSeconds, kMaxSeconds);
  double whole = std::floor(s);
  return Time::FromUnix(static_cast<int64_t>(whole), static_cast<int64_t>((s - whole) * 1e9));
}

// A NumericDate claim: nullopt when absent, an error when not a number.
Result<std::optional<double>> NumericDate(const json::Map& claims, const char* name) {
  auto it = claims.find(name);
  // A JSON null counts the same as an absent claim.
  if (it == claims.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return Fail(fmt::format("oidc: the {} claim is not a number", Quote(name)));
  double v = it->get<double>();
  // Refuses infinity or NaN, so the comparisons and FromSeconds below only ever see a real number.
  if (!std::isfinite(v)) return Fail(fmt::format("oidc: the {} claim is not a number", Quote(name)));
  return std::optional<double>(v);
}

// A claim time in a message; one outside the calendar is shown as a number.
std::string TimeText(double s) {
  // A value outside the calendar is printed as the raw number, such as 1e+300, instead of the
  // clamped date, which would misstate it.
  if (s > kMaxSeconds || s < kMinSeconds) return fmt::format("{}", s);
  return FormatRFC3339(FromSeconds(s));
}

}  // namespace

TokenVerifier::TokenVerifier(std::string issuer, std::string clientID, std::shared_ptr<KeySet> keys,
                             std::function<Time()> now)
    : issuer_(std::move(issuer)), clientID_(std::move(clientID)), keys_(std::move(keys)), now_(std::move(now)) {}

// The signature is checked before any claim is read, so no claim of an unsigned or forged payload
// is examined. Each refusal returns early with its own "oidc: " message.
Result<IDToken> TokenVerifier::Verify(std::string_view token) const {
  auto jws = ParseCompactJWS(token);
  if (!jws) return Fail(jws.error());
  auto key = keys_->Find(jws->kid);
  if (!key) return Fail(key.error());
  if (auto st = VerifyJWS(*jws, **key); !st) return Fail(st.error());

  auto parsed = json::Parse(jws->payload);
  if (!parsed || !parsed->is_object()) return Fail("oidc: the token's claims are not a JSON object");
  const json::Map& claims = *parsed;
  IDToken out;

  auto iss = claims.find("iss");
  if (iss == claims.end() || !iss->is_string()) return Fail("oidc: the token has no issuer (\"iss\")");
  out.issuer = iss->get<std::string>();
  // Google's tokens name it with or without the scheme, depending on the
  // library that asked for them; both are Google.
  const bool googleBare =
      issuer_ == kGoogleIssuer && out.issuer == kGoogleIssuer.substr(std::string_view("https://").size());
  // The scheme-less spelling is accepted only when the configured issuer is exactly kGoogleIssuer.
  // Any other difference, including another scheme, is refused.
  if (out.issuer != issuer_ && !googleBare)
    return Fail(fmt::format("oidc: the token was issued by {}, not {}", Quote(out.issuer), Quote(issuer_)));

  // A string audience becomes a one-element list, and an array must hold only strings. Anything
  // else, including absence, is refused.
  auto aud = claims.find("aud");
  if (aud != claims.end() && aud->is_string()) {
    out.audience.push_back(aud->get<std::string>());
  } else if (aud != claims.end() && aud->is_array()) {
    for (const auto& a : *aud) {
      if (!a.is_string()) return Fail("oidc: the token's audience (\"aud\") holds a value that is not a string");
      out.audience.push_back(a.get<std::string>());
    }
  } else {
    return Fail("oidc: the token has no audience (\"aud\")");
  }
  bool forUs = false;
  // The client id must match one entry exactly, case included.
  for (const auto& a : out.audience) forUs = forUs || a == clientID_;
  if (!forUs) return Fail(fmt::format("oidc: the token is not meant for client {}", Quote(clientID_)));

  const double now = Seconds(now_());
  // latest is now plus the skew in seconds. With now = N, an nbf or iat of N+300 passes and N+301
  // is refused. exp gets no tolerance, so an exp of N is already expired while N+1 is not.
  const double latest = now + std::chrono::duration<double>(kClockSkew).count();
  auto exp = NumericDate(claims, "exp");
  if (!exp) return Fail(exp.error());
  if (!*exp) return Fail("oidc: the token has no expiry (\"exp\")");
  if (now >= **exp) return Fail(fmt::format("oidc: the token expired at {}", TimeText(**exp)));
  // The stored expiry is clamped, so an exp of 1e300 is accepted and kept as the calendar's last
  // second.
  out.expiry = FromSeconds(**exp);
  auto nbf = NumericDate(claims, "nbf");
  if (!nbf) return Fail(nbf.error());
  if (*nbf && **nbf > latest) return Fail(fmt::format("oidc: the token is not valid before {}", TimeText(**nbf)));
  auto iat = NumericDate(claims, "iat");
  if (!iat) return Fail(iat.error());
  if (*iat && **iat > latest)
    return Fail(fmt::format("oidc: the token was issued in the future ({})", TimeText(**iat)));

  auto sub = claims.find("sub");
  // Refuses an empty string as well as a missing or non-string subject.
  if (sub == claims.end() || !sub->is_string() || sub->get_ref<const std::string&>().empty())
    return Fail("oidc: the token has no subject (\"sub\")");
  out.subject = sub->get<std::string>();
  // Only the raw payload text is kept, and callers parse it again for the claims they need.
  out.claims = std::move(jws->payload);
  return out;
}

const TokenVerifier* NativeOIDCVerifier::provider(std::string_view name) const {
  auto it = providers_.find(name);
  return it == providers_.end() ? nullptr : it->second.get();
}

Result<ExternalIdentity> NativeOIDCVerifier::Verify(std::string_view providerName, std::string_view idToken,
                                                    std::string_view nonce) const {
  // Trims and lower-cases the name before the lookup, so " Google " finds "google". This
  // normalised name is also the one used in error messages and in Provider.
  const std::string name = ToLower(TrimSpace(providerName));
  const TokenVerifier* v = provider(name);
  if (v == nullptr) return Fail(fmt::format("identity provider {} is not configured", Quote(name)));
  // The token is trimmed, so a token of only whitespace counts as no token.
  const std::string token = TrimSpace(idToken);
  if (token.empty()) return Fail("identity token required");

  auto verified = v->Verify(token);
  // Prefixes the provider name while keeping the original error as the cause.
  if (!verified)
    return Fail(Error::WithCause(fmt::format("verify {} identity token: {}", name, verified.error().message()),
                                 verified.error()));

  // The profile claims. Absent or null leaves a value empty; a value of the
  // wrong type is a malformed token.
  auto parseError = [&](const std::string& why) { return Fail(fmt::format("parse {} identity token: {}", name, why)); };
  auto claims = json::Parse(verified->claims);
  if (!claims || !claims->is_object()) return parseError("the claims are not a JSON object");
  // An absent or null claim leaves out unchanged, that is, empty. A value of any other non-string
  // type fails with the claim's name quoted.
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = claims->find(key);
    if (it == claims->end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(fmt::format("the {} claim is not a string", Quote(key)));
    out = it->get<std::string>();
    return {};
  };
  std::string email, displayName, tokenNonce;
  using Field = std::pair<const char*, std::string*>;
  for (auto [key, out] :
       std::initializer_list<Field>{{"email", &email}, {"name", &displayName}, {"nonce", &tokenNonce}}) {
    if (auto st = text(key, *out); !st) return parseError(st.error().message());
  }
  bool emailVerified = false;
  // Only boolean true, or a string equal to "true" ignoring case, sets the flag. The string is not
  // trimmed, so " true" stays false, as do numbers, null and absence.
  if (auto it = claims->find("email_verified"); it != claims->end()) {
    if (it->is_boolean()) {
      emailVerified = it->get<bool>();
    } else if (it->is_string()) {
      emailVerified = ToLower(it->get_ref<const std::string&>()) == "true";
    }
  }

  // Byte for byte: the client sends back exactly what the provider signed.
  if (TrimSpace(nonce).empty() || !ConstantTimeEqual(nonce, tokenNonce)) return Fail("identity token nonce mismatch");

  ExternalIdentity id;
  id.Provider = name;
  id.Subject = verified->subject;
  // The email is trimmed and lower-cased only after verification. The display name is trimmed but
  // keeps its case.
  id.Email = ToLower(TrimSpace(email));
  id.EmailVerified = emailVerified;
  id.DisplayName = TrimSpace(displayName);
  return id;
}

std::shared_ptr<NativeOIDCVerifier> NewNativeOIDCVerifier(std::string_view googleClientID,
                                                          std::string_view appleClientID, const Endpoints& endpoints,
                                                          std::shared_ptr<const Fetcher> fetcher,
                                                          VerifierOptions opts) {
  // std::less<> lets provider() look up a string_view without building a std::string.
  std::map<std::string, std::unique_ptr<TokenVerifier>, std::less<>> providers;
  // A blank client id skips the provider entirely, so no KeySet exists for it and nothing is ever
  // fetched for it. Every KeySet shares the same fetcher, clock and refetch timings.
  auto add = [&](const char* name, std::string_view clientID, const std::string& issuer, const std::string& jwks) {
    std::string id = TrimSpace(clientID);
    if (id.empty()) return;
    KeySet::Options ko;
    ko.url = jwks;
    ko.fetcher = fetcher;
    ko.now = opts.now;
    ko.minRefetch = opts.minRefetch;
    ko.refreshEvery = opts.refreshEvery;
    ko.retryAfterFailure = opts.retryAfterFailure;
    providers.emplace(name,
                      std::make_unique<TokenVerifier>(issuer, std::move(id), std::make_shared<KeySet>(ko), opts.now));
  };
  add("google", googleClientID, endpoints.googleIssuer, endpoints.googleJWKSURL);
  add("apple", appleClientID, endpoints.appleIssuer, endpoints.appleJWKSURL);
  return std::make_shared<NativeOIDCVerifier>(std::move(providers));
}

}  // namespace korvel::oidc
