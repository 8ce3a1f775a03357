// Test support (linked by tests only): keys and certificates made on the
// spot, and a TLS server on a free loopback port, so client-side checks are
// exercised by real handshakes instead of mocks.
//
// Invariants: every object owns what it holds; a TLSServer accepts until it
// is destroyed, and its destructor unblocks and joins every connection
// thread (handlers see their reads fail), so a test never leaves a thread
// or a descriptor behind.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/tlsid/tlsid.h"

namespace korvel::testtls {

class Key {
 public:
  static Key NewEC();  // P-256
  EVP_PKEY* get() const { return k_.get(); }
  std::string PEM() const;  // PKCS #8
  tlsid::Pin Pin() const;

 private:
  std::shared_ptr<EVP_PKEY> k_;
};

struct CertSpec {
  std::string commonName = "korvel test";
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  std::chrono::seconds notBefore{-3600};  // relative to now
  std::chrono::seconds notAfter{86400};
  bool isCA = false;
};

class Cert {
 public:
  // Signed by issuer's key, or self-signed when issuer is null.
  static Cert Make(const CertSpec& spec, const Key& subject, const Cert* issuer = nullptr,
                   const Key* issuerKey = nullptr);
  X509* get() const { return c_.get(); }
  std::string PEM() const;
  std::string DER() const;

 private:
  std::shared_ptr<X509> c_;
};

// Writes text to a new file under the system's temporary folder, removed
// with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& contents, const std::string& suffix = ".pem");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A parsed HTTP/1.1 request (Content-Length bodies only).
struct HTTPRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};
std::optional<HTTPRequest> ReadHTTPRequest(SSL* ssl);
bool WriteAll(SSL* ssl, std::string_view data);
std::string HTTPResponse(int status, std::string_view reason, std::string_view body,
                         std::string_view contentType = "text/plain");

class TLSServer {
 public:
  // Runs once per connection after a completed handshake, on that
  // connection's own thread.
  using Handler = std::function<void(SSL*)>;
  // Serves chain (leaf first) with key on 127.0.0.1 at a free port.
  TLSServer(std::vector<Cert> chain, Key key, Handler handler = {});
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Handshakes the server completed (a client that refuses the server
  // aborts before the server finishes).
  int handshakes() const { return handshakes_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_;
  Handler handler_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<int> handshakes_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A handler answering each request of a connection with respond(request),
// until the client closes. The raw bytes answered are written unchanged.
TLSServer::Handler HTTPHandler(std::function<std::string(const HTTPRequest&)> respond);

}  // namespace korvel::testtls
