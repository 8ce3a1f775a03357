// Outgoing HTTPS requests (identity providers' key sets, Apple's OAuth
// endpoints, waitlist forwarding) over libcurl, with the limits every such
// call needs: an overall time-out, a cap on the answer read, and a TLS peer
// check chosen by the caller.
//
// Peer verification is one of:
//  - the system's roots (or the PEM bundle named by SSL_CERT_FILE when that
//    is set, as in other OpenSSL programs), with the host name verified;
//  - a clienttrust::ClientTrust (pins of the peer's key, a private CA
//    bundle, or the system roots), applied to the connection's TLS context.
//
// A Client is immutable once built and safe to use from many threads at
// once; each request uses its own curl handle.
//
// Further invariants of this implementation:
//  - Redirects are never followed: a 3xx is returned as a Response.
//  - The answer is read up to the cap; past it the transfer is aborted and
//    the Response holds the first maxBody bytes with `truncated` set (the
//    status is the one received). A body of exactly maxBody bytes is whole.
//  - Every TLS check is made by clienttrust settings installed in the
//    connection's OpenSSL context (libcurl's own checks are off, its default
//    bundle unused), so the default and the trusted paths share one tested
//    verification; TLS sessions are never resumed across requests.
//  - With a trust, only https URLs are fetched (a pin must never be skipped
//    by a plain http URL); without one, http is allowed too.
//  - Error texts name the method and the URL without user information,
//    query or fragment, then the cause; they never carry a request body or
//    header. Proxies follow the usual environment variables (https_proxy,
//    no_proxy, ...), as libcurl does.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace korvel::clienttrust {
class ClientTrust;
}

namespace korvel::httpclient {

// The request ran out of its Options::timeout.
extern const Sentinel ErrTimeout;  // "httpclient: timed out"

struct Response {
  int status = 0;
  std::string body;        // at most the cap given to the request; the rest is discarded
  bool truncated = false;  // the answer had more than the cap (body holds the first cap bytes)
};

struct Options {
  std::chrono::milliseconds timeout{10000};  // whole request, connection included
  // Null: the system's roots (SSL_CERT_FILE when set), host names verified.
  std::shared_ptr<const clienttrust::ClientTrust> trust;
  // The address the trust is checked against (host[:port]); empty: taken
  // from each request's URL. Only the host matters, and only for CA and
  // system trust without a ServerName (pins ignore names).
  std::string trustAddress;
};

class Client {
 public:
  // Fails when the trust cannot produce TLS settings (its error unchanged).
  static Result<std::shared_ptr<const Client>> Build(Options opts);

  // A transport or TLS failure is an error (its text names the cause: for a
  // pin mismatch the trust's own message); any HTTP status is a Response.
  Result<Response> Post(const std::string& url, const std::string& contentType, const std::string& body,
                        size_t maxBody) const;
  // Fields URL-encoded in the order given.
  Result<Response> PostForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                            size_t maxBody) const;
  Result<Response> Get(const std::string& url, size_t maxBody) const;

 private:
  struct Impl;
  // contentType and body null for a GET.
  Result<Response> send(const char* method, const std::string& url, const std::string* contentType,
                        const std::string* body, size_t maxBody) const;
  explicit Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// "application/x-www-form-urlencoded" encoding of one value.
std::string FormEscape(std::string_view s);

}  // namespace korvel::httpclient
