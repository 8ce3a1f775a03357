// How an outgoing TLS connection checks the server at the other end.
//
// Invariants:
//  - Exactly one trust source is chosen: pins of the server's key, a private
//    CA bundle, or the system's roots. None, or more than one, is a
//    configuration error returned by TLSConfig before any connection.
//  - Pinning looks at the leaf's public key only: the chain, the names in the
//    certificate and its dates are never examined, so a self-managed control
//    plane that renews its self-signed certificate stays trusted as long as
//    its key does.
//  - CA and system trust verify chain, dates and the server name (a DNS name,
//    or an IP address checked against the certificate's IP addresses).
//  - Every handshake uses TLS 1.2 or later.
//  - ClientTrust and TLSSettings are immutable values once built; an
//    SSL_CTX configured by Apply owns what its verification needs, so the
//    settings may go away before the context, and many handshakes may verify
//    at once.
//  - When the verification refuses a server, the reason (with the texts
//    below) is recorded on the connection and in the optional
//    VerifyFailure, because the TLS library itself reports only a generic
//    alert.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/tlsid/tlsid.h"

namespace korvel::clienttrust {

extern const Sentinel ErrNoTrust;           // "tlsid: no way to verify the server's identity"
extern const Sentinel ErrConflictingTrust;  // "tlsid: conflicting trust sources"
extern const Sentinel ErrPinMismatch;       // "tlsid: server key does not match the pin"

// The certificates of a CA bundle, shared by every context built from it.
class CAPool {
 public:
  CAPool() = default;
  CAPool(const CAPool&) = delete;
  CAPool& operator=(const CAPool&) = delete;
  ~CAPool();
  // Takes ownership of cert.
  void Add(X509* cert) { certs_.push_back(cert); }
  const std::vector<X509*>& certs() const { return certs_; }

 private:
  std::vector<X509*> certs_;
};

// Why a verification step refused a server, kept outside the TLS objects for
// callers that only look after the connection is gone (libcurl frees it
// before returning). The first reason recorded stays.
class VerifyFailure {
 public:
  void Record(const Error& e);
  Error Get() const;  // ok() when nothing was refused

 private:
  mutable std::mutex mu_;
  Error err_;
};

enum class PeerCheck {
  kPins,         // the leaf's key must match one of `pins`
  kCAPool,       // chain to `roots`, with `serverName`
  kSystemRoots,  // chain to the default roots (SSL_CERT_FILE / SSL_CERT_DIR honoured), with `serverName`
};

struct TLSSettings {
  PeerCheck check = PeerCheck::kSystemRoots;
  // The name verified for kCAPool and kSystemRoots (an IP address text is
  // matched against IP addresses); empty for pins.
  std::string serverName;
  int minVersion = TLS1_2_VERSION;
  std::vector<tlsid::Pin> pins;         // kPins
  std::shared_ptr<const CAPool> roots;  // kCAPool

  // System roots and a name: what an HTTPS client does without a ClientTrust.
  static TLSSettings SystemRoots(std::string serverName);

  // Installs the minimum version, the roots and the verification on a client
  // context (SSL_VERIFY_PEER, so a refusal ends the handshake). `failure`,
  // when given, also receives the reason of a refusal of any connection of
  // this context. Connections made from ctx afterwards inherit all of it.
  Status Apply(SSL_CTX* ctx, std::shared_ptr<VerifyFailure> failure = nullptr) const;
  // Per connection: the server name indication (names only, not addresses).
  Status ApplyTo(SSL* ssl) const;

  // The reason the verification refused this connection's server; ok() when
  // it did not (or when the handshake failed for another reason).
  static Error FailureOf(const SSL* ssl);
};

class ClientTrust {
 public:
  std::string PinText;                // one pin, or several separated by commas
  std::vector<std::string> PinTexts;  // each like PinText
  std::string CAFile;                 // PEM bundle of CA certificates
  bool System = false;                // the system's roots
  std::string ServerName;             // the name to verify; empty: the address's host

  // Settings for a connection to `address` (host:port or a bare host; only
  // its host is used, and only for CA and system trust).
  Result<TLSSettings> TLSConfig(std::string_view address) const;
  // The parsed pins of PinText and PinTexts, repeated ones dropped (by value,
  // so letter case does not matter), in first-seen order.
  Result<std::vector<tlsid::Pin>> AllPins() const;

 private:
  Result<TLSSettings> pinnedConfig() const;
};

// "sha256:0123456789ab..." for one pin, "one of A, B" for several.
std::string describePins(const std::vector<tlsid::Pin>& pins);
// Every PEM certificate of the file; fails when there is none.
Result<std::shared_ptr<const CAPool>> loadCAPool(const std::string& path);
// The host of host:port ("[v6]:port" without brackets); the whole text when
// it has no port (brackets of a bare "[v6]" removed).
std::string hostOf(std::string_view address);

}  // namespace korvel::clienttrust
