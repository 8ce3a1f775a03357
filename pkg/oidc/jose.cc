#include "pkg/oidc/jose.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <fmt/format.h>

#include "pkg/base/strings.h"
#include "pkg/json/json.h"

namespace korvel::oidc {

void PKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

std::string_view KeyTypeName(KeyType t) { return t == KeyType::kRSA ? "RSA" : "EC P-256"; }

std::string TakeOpenSSLError() {
  unsigned long e = ERR_peek_last_error();
  std::string out = "unknown OpenSSL error";
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out = buf;
  }
  ERR_clear_error();
  return out;
}

std::optional<std::string> DecodeSegment(std::string_view s) { return Base64URLDecodeRaw(s); }

namespace {

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct MDFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MDPtr = std::unique_ptr<EVP_MD_CTX, MDFree>;
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

constexpr int kMinRSABits = 2048;
// Verification cost grows with the modulus; nobody publishes larger keys.
constexpr int kMaxRSABits = 16384;
constexpr size_t kMaxHeader = 8 << 10;

// Key parameters: base64url; trailing padding tolerated because a key set
// that pads is still unambiguous, and refusing it would lock every user out.
std::optional<std::string> DecodeParam(const json::Map& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return std::nullopt;
  std::string_view s = it->get_ref<const std::string&>();
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  auto v = Base64URLDecodeRaw(s);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

Result<PKeyPtr> FromData(const char* type, OSSL_PARAM* params) {
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return Fail(TakeOpenSSLError());
  return PKeyPtr(raw);
}

// nullopt: skip the key (too weak or too large to be worth verifying with).
Result<std::optional<PKeyPtr>> RSAKey(const json::Map& jwk) {
  auto n = DecodeParam(jwk, "n");
  auto e = DecodeParam(jwk, "e");
  if (!n || !e) return Fail("RSA key without valid \"n\" and \"e\"");
  BNPtr bn(BN_bin2bn(U(*n), static_cast<int>(n->size()), nullptr));
  BNPtr be(BN_bin2bn(U(*e), static_cast<int>(e->size()), nullptr));
  if (!bn || !be) return Fail(TakeOpenSSLError());
  // With e = 1 every "signature" verifies; an even modulus or exponent is
  // no RSA key at all.
  if (!BN_is_odd(bn.get()) || !BN_is_odd(be.get()) || BN_is_one(be.get()) || BN_num_bits(be.get()) > 64)
    return Fail("RSA key with an invalid modulus or exponent");
  int bits = BN_num_bits(bn.get());
  if (bits < kMinRSABits || bits > kMaxRSABits) return std::optional<PKeyPtr>();
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
    return Fail(TakeOpenSSLError());
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return Fail(TakeOpenSSLError());
  auto key = FromData("RSA", params.get());
  if (!key) return Fail(key.error());
  return std::optional<PKeyPtr>(std::move(*key));
}

Result<PKeyPtr> P256Key(const json::Map& jwk) {
  auto x = DecodeParam(jwk, "x");
  auto y = DecodeParam(jwk, "y");
  // Coordinates are full-length (32 bytes) by definition.
  if (!x || !y || x->size() != 32 || y->size() != 32) return Fail("EC key without valid 32-byte \"x\" and \"y\"");
  std::string point = "\x04" + *x + *y;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return Fail(TakeOpenSSLError());
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return Fail(TakeOpenSSLError());
  auto key = FromData("EC", params.get());
  if (!key) return Fail("EC key: " + key.error().message());
  // A point off the curve leaks the private key of whoever computes with it;
  // refuse it even though we only verify.
  CtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return Fail("EC key whose point is not on the P-256 curve");
  }
  return std::move(*key);
}

bool StringIs(const json::Map& obj, const char* key, std::string_view want) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

Result<KeyMap> ParseJWKS(std::string_view body) {
  auto doc = json::Parse(body, body.size());
  if (!doc) return Fail("oidc: the key set is not JSON");
  if (!doc->is_object()) return Fail("oidc: the key set is not a JSON object");
  auto keys = doc->find("keys");
  if (keys == doc->end() || !keys->is_array()) return Fail("oidc: the key set has no \"keys\" array");
  KeyMap out;
  for (size_t index = 0; index < keys->size(); ++index) {
    const json::Map& jwk = (*keys)[index];
    auto bad = [&](std::string_view why) { return Fail(fmt::format("oidc: key set entry {}: {}", index, why)); };
    if (!jwk.is_object()) return bad("not a JSON object");
    auto kty = jwk.find("kty");
    if (kty == jwk.end() || !kty->is_string()) return bad("no \"kty\"");
    const std::string& type = kty->get_ref<const std::string&>();
    bool rsa = type == "RSA";
    bool p256 = type == "EC" && StringIs(jwk, "crv", "P-256");
    if (!rsa && !p256) continue;
    // "use" and "alg" are optional; when present they restrict the key.
    if (jwk.contains("use") && !StringIs(jwk, "use", "sig")) continue;
    if (jwk.contains("alg") && !StringIs(jwk, "alg", rsa ? "RS256" : "ES256")) continue;
    auto kidIt = jwk.find("kid");
    if (kidIt == jwk.end()) continue;  // tokens name their key; this one can never be chosen
    if (!kidIt->is_string() || kidIt->get_ref<const std::string&>().empty())
      return bad("\"kid\" is not a non-empty string");
    const std::string& kid = kidIt->get_ref<const std::string&>();
    std::optional<PKeyPtr> key;
    if (rsa) {
      auto k = RSAKey(jwk);
      if (!k) return Fail(fmt::format("oidc: key {}: {}", Quote(kid), k.error().message()));
      if (!*k) continue;
      key = std::move(**k);
    } else {
      auto k = P256Key(jwk);
      if (!k) return Fail(fmt::format("oidc: key {}: {}", Quote(kid), k.error().message()));
      key = std::move(*k);
    }
    // Two keys under one name make the choice ambiguous; a set like that is
    // broken, and the previous keys serve better than a guess.
    if (out.contains(kid)) return Fail(fmt::format("oidc: the key set lists kid {} twice", Quote(kid)));
    out.emplace(kid, std::make_shared<const PublicKey>(kid, rsa ? KeyType::kRSA : KeyType::kP256, std::move(*key)));
  }
  if (out.empty()) return Fail("oidc: the key set holds no usable RSA or EC P-256 signing key");
  return out;
}

Result<CompactJWS> ParseCompactJWS(std::string_view token) {
  auto parts = Split(token, ".");
  if (parts.size() != 3) return Fail("oidc: malformed token: not a compact JWS of three dot-separated parts");
  if (parts[0].size() > kMaxHeader) return Fail("oidc: malformed token: the header is too large");
  auto header = DecodeSegment(parts[0]);
  if (!header) return Fail("oidc: malformed token: the header is not unpadded base64url");
  auto h = json::Parse(*header);
  if (!h || !h->is_object()) return Fail("oidc: malformed token: the header is not a JSON object");
  auto alg = h->find("alg");
  if (alg == h->end() || !alg->is_string()) return Fail("oidc: malformed token: the header has no \"alg\"");
  CompactJWS out;
  out.alg = alg->get<std::string>();
  if (out.alg != "RS256" && out.alg != "ES256")
    return Fail(fmt::format("oidc: unsupported signing algorithm {} (only RS256 and ES256)", Quote(out.alg)));
  // Extensions we would have to understand to verify correctly.
  if (h->contains("crit")) return Fail("oidc: the token header lists critical extensions");
  auto kid = h->find("kid");
  if (kid == h->end() || !kid->is_string() || kid->get_ref<const std::string&>().empty())
    return Fail("oidc: the token header names no key (\"kid\")");
  out.kid = kid->get<std::string>();
  auto payload = DecodeSegment(parts[1]);
  if (!payload) return Fail("oidc: malformed token: the payload is not unpadded base64url");
  auto sig = DecodeSegment(parts[2]);
  if (!sig || sig->empty()) return Fail("oidc: malformed token: the signature is missing or not unpadded base64url");
  out.payload = std::move(*payload);
  out.signature = std::move(*sig);
  out.signingInput = parts[0] + "." + parts[1];
  return out;
}

Status VerifyJWS(const CompactJWS& jws, const PublicKey& key) {
  KeyType want = jws.alg == "RS256" ? KeyType::kRSA : KeyType::kP256;
  if (jws.alg != "RS256" && jws.alg != "ES256")
    return Fail(fmt::format("oidc: unsupported signing algorithm {}", Quote(jws.alg)));
  if (key.type() != want)
    return Fail(fmt::format("oidc: key {} is an {} key, which cannot verify {}", Quote(key.kid()),
                            KeyTypeName(key.type()), jws.alg));
  return key.Verify(jws.signingInput, jws.signature);
}

Status PublicKey::Verify(std::string_view signingInput, std::string_view signature) const {
  std::string der;
  std::string_view sig = signature;
  if (type_ == KeyType::kP256) {
    if (signature.size() != 64) return Fail("oidc: invalid signature: an ES256 signature is 64 bytes");
    SigPtr s(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(U(signature), 32, nullptr);
    BIGNUM* ss = BN_bin2bn(U(signature.substr(32)), 32, nullptr);
    if (!s || !r || !ss || ECDSA_SIG_set0(s.get(), r, ss) != 1) {
      BN_free(r);
      BN_free(ss);
      return Fail("oidc: " + TakeOpenSSLError());
    }
    int n = i2d_ECDSA_SIG(s.get(), nullptr);
    if (n <= 0) return Fail("oidc: " + TakeOpenSSLError());
    der.resize(static_cast<size_t>(n));
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_ECDSA_SIG(s.get(), &p);
    sig = der;
  }
  MDPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1)
    return Fail("oidc: " + TakeOpenSSLError());
  int rc = EVP_DigestVerify(md.get(), U(sig), sig.size(), U(signingInput), signingInput.size());
  ERR_clear_error();
  if (rc != 1) return Fail("oidc: invalid signature");
  return {};
}

Result<std::string> SignES256(EVP_PKEY* key, std::string_view signingInput) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC || EVP_PKEY_get_bits(key) != 256)
    return Fail("oidc: ES256 needs an EC P-256 private key");
  MDPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, U(signingInput), signingInput.size()) != 1)
    return Fail("oidc: sign: " + TakeOpenSSLError());
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, U(signingInput),
                     signingInput.size()) != 1)
    return Fail("oidc: sign: " + TakeOpenSSLError());
  const unsigned char* p = U(der);
  SigPtr s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!s) return Fail("oidc: sign: " + TakeOpenSSLError());
  const BIGNUM* r = nullptr;
  const BIGNUM* ss = nullptr;
  ECDSA_SIG_get0(s.get(), &r, &ss);
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(r, o, 32) != 32 || BN_bn2binpad(ss, o + 32, 32) != 32)
    return Fail("oidc: sign: signature value out of range");
  return out;
}

}  // namespace korvel::oidc
