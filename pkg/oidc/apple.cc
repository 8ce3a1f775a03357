/*
 * Implements server-side Sign in with Apple on OpenSSL. NewAppleOAuthClient reads a PEM file and
 * requires a PKCS #8 ECDSA P-256 key. AppleOAuthClient signs an ES256 client secret from the
 * injected clock on every form post and sends the post to the token or revoke endpoint through the
 * injected Fetcher. AppleTokenManager builds on it: it turns an authorization code into a refresh
 * token and subject, and seals and opens refresh tokens with a TokenSealer. The objects are const
 * after construction and are handed out as shared pointers.
 */
#include "pkg/oidc/apple.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "pkg/base/file.h"
#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/json/json.h"

namespace korvel::oidc {

namespace {

// These deleters let unique_ptr release OpenSSL objects on every return path.
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// The first PEM block's bytes, whatever its type; nullopt when there is none.
std::optional<std::string> FirstPEMBlock(const std::string& text) {
  // The memory BIO reads text in place, so bio must not outlive text.
  std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio decodes only the first block and allocates name, header and data. On failure the
  // OpenSSL error queue is cleared so the stale entry does not surface in a later, unrelated error
  // report.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The bytes are copied into out before the three OpenSSL buffers are freed below.
  std::string out(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

Result<PKeyPtr> ParsePKCS8(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return Fail("not a PKCS #8 private key: " + TakeOpenSSLError());
  // p must land exactly at the end, so input with anything after the single structure is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return Fail("trailing data after the PKCS #8 private key");
  // The key returned here is a new object and becomes owned by PKeyPtr; info is still freed by its
  // deleter.
  EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
  if (key == nullptr) return Fail("unsupported or malformed PKCS #8 private key: " + TakeOpenSSLError());
  return PKeyPtr(key);
}

// Uses only the low four bits, so Hex(c >> 4) and Hex(c) give the two digits of a byte; 0xC3
// becomes "C3".
char Hex(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

}  // namespace

// Keys and values are escaped the same way. For example {"a b": "x&y"} encodes as "a+b=x%26y".
std::string EncodeForm(const std::map<std::string, std::string>& fields) {
  auto escape = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += Hex(c >> 4);
        out += Hex(c);
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    // The '&' goes before every pair but the first, so an empty map yields an empty string.
    if (!out.empty()) out += '&';
    escape(out, k);
    out += '=';
    escape(out, v);
  }
  return out;
}

AppleOAuthClient::AppleOAuthClient(std::string teamID, std::string keyID, std::string clientID, PKeyPtr key,
                                   const Endpoints& endpoints, std::shared_ptr<const Fetcher> fetcher,
                                   std::function<Time()> now)
    : teamID_(std::move(teamID)),
      keyID_(std::move(keyID)),
      clientID_(std::move(clientID)),
      key_(std::move(key)),
      audience_(endpoints.appleIssuer),
      tokenURL_(endpoints.appleTokenURL),
      revokeURL_(endpoints.appleRevokeURL),
      fetcher_(std::move(fetcher)),
      now_(std::move(now)) {}

// Produces compact JWS text: base64url(header) "." base64url(claims) "." base64url(signature), all
// unpadded. The signature covers the first two parts joined by the dot. With iat 1000, exp is
// 1300.
Result<std::string> AppleOAuthClient::ClientSecret(Time now) const {
  // json::Map keeps its keys sorted, which is the order the header and the
  // claims are written in.
  json::Map header = {{"alg", "ES256"}, {"kid", keyID_}, {"typ", "JWT"}};
  const int64_t iat = now.Unix();
  json::Map claims = {{"aud", audience_},
                      {"exp", iat + kAppleClientSecretLifetime},
                      {"iat", iat},
                      {"iss", teamID_},
                      {"sub", clientID_}};
  std::string input = Base64URLEncodeRaw(json::Encode(header)) + "." + Base64URLEncodeRaw(json::Encode(claims));
  auto sig = SignES256(key_.get(), input);
  if (!sig) return Fail(sig.error());
  return input + "." + Base64URLEncodeRaw(*sig);
}

Status AppleOAuthClient::postForm(const std::string& endpoint, std::map<std::string, std::string> fields,
                                  const std::function<Status(const json::Map&)>& decode) const {
  // A new secret is signed for every request from now_(), so a secret never outlives one post.
  auto secret = ClientSecret(now_());
  if (!secret)
    return Fail(
        Error::WithCause(fmt::format("create Apple client secret: {}", secret.error().message()), secret.error()));
  // These assignments overwrite any caller field with the same name, so the client's own id and
  // secret are always the ones sent.
  fields["client_id"] = clientID_;
  fields["client_secret"] = *secret;
  auto answer = fetcher_->Post(endpoint, "application/x-www-form-urlencoded", EncodeForm(fields), kMaxAnswer);
  if (!answer) return Fail(answer.error());
  // Any status outside 200..299 fails before the body is looked at; HTTP 400 yields "the Apple
  // OAuth endpoint returned HTTP 400".
  if (answer->status < 200 || answer->status > 299)
    return Fail(fmt::format("the Apple OAuth endpoint returned HTTP {}", answer->status));
  // A null decode, as Revoke passes, or an empty body counts as success without parsing.
  if (!decode || answer->body.empty()) return {};
  auto fail = [](const Error& cause) {
    return Fail(Error::WithCause(fmt::format("decode Apple OAuth response: {}", cause.message()), cause));
  };
  auto doc = json::Parse(answer->body, kMaxAnswer);
  if (!doc) return fail(doc.error());
  // Any JSON value other than an object or null is refused. Errors from parsing or from decode
  // gain the "decode Apple OAuth response" prefix.
  if (!doc->is_object() && !doc->is_null()) return fail(Error("json: the answer is not a JSON object"));
  if (auto st = decode(*doc); !st) return fail(st.error());
  return {};
}

Result<AppleOAuthClient::Tokens> AppleOAuthClient::Exchange(std::string_view code) const {
  Tokens out;
  // The lambda fills out by reference. The empty checks after the post refuse either token that is
  // still empty after decoding, whatever the reader does with absent keys.
  auto decode = [&](const json::Map& doc) -> Status {
    json::Reader r(doc, "appleTokenResponse");
    if (auto st = r.Get("refresh_token", out.refreshToken); !st) return st;
    return r.Get("id_token", out.idToken);
  };
  // Only the code is trimmed. client_id and client_secret are added inside postForm.
  auto st = postForm(tokenURL_, {{"code", TrimSpace(code)}, {"grant_type", "authorization_code"}}, decode);
  if (!st) return Fail(st.error());
  if (out.refreshToken.empty()) return Fail("the Apple token response omitted the refresh token");
  if (out.idToken.empty()) return Fail("the Apple token response omitted the id_token");
  return out;
}

Status AppleOAuthClient::Revoke(std::string_view refreshToken) const {
  return postForm(revokeURL_, {{"token", std::string(refreshToken)}, {"token_type_hint", "refresh_token"}}, nullptr);
}

Result<std::shared_ptr<const AppleOAuthClient>> NewAppleOAuthClient(std::string_view teamID, std::string_view keyID,
                                                                    std::string_view clientID, std::string_view keyFile,
                                                                    const Endpoints& endpoints,
                                                                    std::shared_ptr<const Fetcher> fetcher,
                                                                    std::function<Time()> now) {
  // All four inputs are trimmed before the emptiness check, so whitespace-only values count as
  // missing.
  std::string team = TrimSpace(teamID), kid = TrimSpace(keyID), client = TrimSpace(clientID), file = TrimSpace(keyFile);
  if (team.empty() || kid.empty() || client.empty() || file.empty())
    return Fail("missing Apple team ID, key ID, client ID or private key file");
  auto text = ReadFile(file);
  if (!text)
    return Fail(Error::WithCause(fmt::format("read Apple private key: {}", text.error().message()), text.error()));
  // Only the first PEM block is used and its type label is not checked; its bytes must still parse
  // as PKCS #8.
  auto der = FirstPEMBlock(*text);
  if (!der) return Fail("the Apple private key is not PEM");
  auto key = ParsePKCS8(*der);
  if (!key)
    return Fail(Error::WithCause(fmt::format("parse Apple private key: {}", key.error().message()), key.error()));
  // The key type is checked first, so the group query below only ever runs on an EC key.
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_EC) return Fail("the Apple private key is not ECDSA");
  char group[64] = {0};
  size_t glen = 0;
  // The group name must be exactly "prime256v1"; glen bounds the view into the zeroed buffer. A
  // failed query or any other curve clears the error queue and fails.
  if (EVP_PKEY_get_utf8_string_param(key->get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      std::string_view(group, glen) != "prime256v1") {
    ERR_clear_error();
    // ES256 is defined on P-256 only; Apple issues no other kind.
    return Fail("the Apple private key is not an ECDSA P-256 key");
  }
  return std::make_shared<const AppleOAuthClient>(std::move(team), std::move(kid), std::move(client), std::move(*key),
                                                  endpoints, std::move(fetcher), std::move(now));
}

// The token exchange must succeed before the subject is read from the returned ID token.
Result<AppleTokenManager::Grant> AppleTokenManager::Exchange(std::string_view code) const {
  auto tokens = client_->Exchange(code);
  if (!tokens) return Fail(tokens.error());
  auto subject = jwtSubject(tokens->idToken);
  if (!subject) {
    (void)client_->Revoke(tokens->refreshToken);
    return Fail(Error::WithCause(
        fmt::format("read the subject of the Apple token response: {}", subject.error().message()), subject.error()));
  }
  return Grant{std::move(tokens->refreshToken), std::move(*subject)};
}

Result<std::string> AppleTokenManager::SealRefreshToken(std::string_view refreshToken) const {
  // The nonce length comes from the sealer, and a new random nonce is drawn for each call.
  auto nonce = RandomBytes(sealer_->NonceSize());
  if (!nonce) return Fail(nonce.error());
  auto sealed = sealer_->Seal(*nonce, refreshToken);
  if (!sealed) return Fail(sealed.error());
  // The nonce is prepended so Open can split it back off. With NonceSize 12, the first 12 decoded
  // bytes are the nonce.
  return Base64URLEncodeRaw(*nonce + *sealed);
}

Result<std::string> AppleTokenManager::OpenRefreshToken(std::string_view sealed) const {
  auto raw = Base64URLDecodeRaw(sealed);
  const size_t n = sealer_->NonceSize();
  // A decoded length equal to n passes this check and hands the sealer an empty sealed part.
  if (!raw || raw->size() < n) return Fail("invalid encrypted provider token");
  std::string_view r = *raw;
  return sealer_->Open(r.substr(0, n), r.substr(n));
}

Result<std::shared_ptr<const AppleTokenManager>> NewAppleTokenManager(std::shared_ptr<const AppleOAuthClient> client,
                                                                      std::shared_ptr<const TokenSealer> sealer) {
  if (!client) return Fail("an Apple OAuth client is required");
  if (!sealer) return Fail("an account token sealer is required");
  return std::make_shared<const AppleTokenManager>(std::move(client), std::move(sealer));
}

Result<std::string> jwtSubject(std::string_view token) {
  // TrimSpace runs before Split, so surrounding whitespace does not break the count; the text must
  // have exactly two dots.
  auto parts = Split(TrimSpace(token), ".");
  if (parts.size() != 3) return Fail("the token is not a three-part JWT");
  std::string_view middle = parts[1];
  while (!middle.empty() && middle.back() == '=') middle.remove_suffix(1);
  auto payload = Base64URLDecodeRaw(middle);
  if (!payload) return Fail("decode the JWT claims: illegal base64url data");
  auto doc = json::Parse(*payload);
  if (!doc) return Fail(Error::WithCause("parse the JWT claims: " + doc.error().message(), doc.error()));
  // Claims that are neither an object nor null are refused before the sub claim is read.
  if (!doc->is_object() && !doc->is_null()) return Fail("parse the JWT claims: json: the claims are not a JSON object");
  std::string sub;
  if (auto st = json::Reader(*doc, "claims").Get("sub", sub); !st)
    return Fail(Error::WithCause("parse the JWT claims: " + st.error().message(), st.error()));
  // A sub that is empty after trimming fails, as does a missing one the reader leaves empty.
  sub = TrimSpace(sub);
  if (sub.empty()) return Fail("the token carries no sub claim");
  return sub;
}

}  // namespace korvel::oidc
