// Test support: keys made with OpenSSL at run time, JWKs and signed tokens
// built from them without this folder's own code, and a Fetcher that serves
// answers from memory and counts what it was asked.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/oidc/fetcher.h"
#include "pkg/oidc/jose.h"

namespace korvel::oidc::testing {

struct TestKey {
  std::string kid;
  PKeyPtr key;
  bool rsa = false;
  json::Map JWK() const;             // public parameters, with kid and kty
  std::string PrivatePKCS8() const;  // "PRIVATE KEY" PEM
  std::string PrivateSEC1() const;   // "EC PRIVATE KEY" PEM (EC keys only)
};

TestKey NewRSAKey(std::string kid, int bits = 2048);
TestKey NewECKey(std::string kid, const char* curve = "P-256");

std::string JWKS(const std::vector<json::Map>& keys);

std::string B64(std::string_view s);
// header.payload, each JSON encoded and base64url'd.
std::string SigningInput(const json::Map& header, const json::Map& claims);
// RS256 for RSA keys, ES256 (r ‖ s) for EC keys, over SigningInput.
std::string Sign(const TestKey& key, const json::Map& header, const json::Map& claims);
std::string SignHS256(std::string_view secret, const json::Map& header, const json::Map& claims);
// Raw ECDSA-SHA256 r ‖ s (size bytes each) and its check, written against
// OpenSSL directly so the code under test is not checked with itself.
std::string RawECDSA(EVP_PKEY* key, std::string_view data, size_t size = 32);
bool VerifyRawECDSA(EVP_PKEY* key, std::string_view data, std::string_view sig);

class MemoryFetcher final : public Fetcher {
 public:
  struct Posted {
    std::string url, contentType, body;
  };
  void Serve(const std::string& url, int status, std::string body);
  void FailWith(const std::string& url, std::string message);
  // While closed, Get blocks (after counting) until Open().
  void Close();
  void Open();

  Result<httpclient::Response> Get(const std::string& url, size_t maxBody) const override;
  Result<httpclient::Response> Post(const std::string& url, const std::string& contentType, const std::string& body,
                                    size_t maxBody) const override;

  int gets(const std::string& url) const;
  std::vector<Posted> posts() const;

 private:
  struct Answer {
    int status = 0;
    std::string body;
    std::string error;
  };
  Result<httpclient::Response> Answer_(const std::string& url, size_t maxBody) const;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  mutable std::map<std::string, int> gets_;
  mutable std::vector<Posted> posts_;
  bool closed_ = false;
};

}  // namespace korvel::oidc::testing
