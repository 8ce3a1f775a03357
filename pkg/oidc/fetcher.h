// The network as this folder sees it: a GET for key sets and a POST for
// Apple's OAuth endpoints. Behind an interface so that the verifier and the
// Apple client are tested against answers served from memory, and so that
// this folder does not depend on how the HTTPS client is built.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/base/error.h"
#include "pkg/httpclient/httpclient.h"

namespace korvel::oidc {

// Cap on every answer read from a provider.
inline constexpr size_t kMaxAnswer = 1 << 20;

// Implementations bound each request in time (10 seconds for the HTTPS
// adapter) and must be safe to use from many threads at once.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // A transport failure is an error; any HTTP status is a Response whose
  // body holds at most maxBody bytes.
  virtual Result<httpclient::Response> Get(const std::string& url, size_t maxBody) const = 0;
  virtual Result<httpclient::Response> Post(const std::string& url, const std::string& contentType,
                                            const std::string& body, size_t maxBody) const = 0;
};

}  // namespace korvel::oidc
