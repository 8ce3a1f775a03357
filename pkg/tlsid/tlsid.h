// The control plane's TLS identity: an ECDSA key in an identity directory and
// a self-signed certificate made in memory and renewed before it runs out.
// Clients pin the key (SHA-256 of its SubjectPublicKeyInfo), so renewal never
// changes what they check.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/tlsid/ossl.h"

namespace korvel::tlsid {

extern const Sentinel ErrMalformedPin;     // "tlsid: malformed pin"
extern const Sentinel ErrNoCurrentKey;     // "tlsid: no control-tls.key in the identity directory"
extern const Sentinel ErrNextExists;       // "tlsid: a next key is already prepared"
extern const Sentinel ErrNoNextKey;        // "tlsid: no next key to promote"
extern const Sentinel ErrPreviousDiffers;  // "tlsid: previous-control-tls.key holds a different key; ..."
extern const Sentinel ErrNotExist;         // a key file that does not exist

inline constexpr const char* kCurrentFile = "control-tls.key";
inline constexpr const char* kNextFile = "next-control-tls.key";
inline constexpr const char* kPreviousFile = "previous-control-tls.key";

struct Pin {
  std::array<unsigned char, 32> bytes{};
  std::string String() const;
  std::string Short() const;
  bool Equal(const Pin& o) const;
};

Result<Pin> ParsePin(std::string_view text);
std::vector<std::string> SplitPins(const std::vector<std::string>& texts);
Pin PinFromSPKI(std::string_view spkiDer);
Result<Pin> PinFromDER(std::string_view certDer);
Pin PinFromCertificate(X509* cert);

// The chain and key served at one moment.
struct Served {
  std::vector<ossl::Cert> chain;  // leaf first
  ossl::KeyPtr key;
  std::string chainPEM;
  std::string keyPEM;
};

class Identity {
 public:
  const Pin& pin() const { return pin_; }
  const std::string& path() const { return path_; }
  bool IsSelfManaged() const { return key_ != nullptr; }
  // What to serve now, renewing first when 30 days or less remain.
  Result<std::shared_ptr<const Served>> certificate();
  Time NotAfter() const;
  // Server TLS settings: TLS 1.2 or later, certificate asked at every handshake.
  // The caller owns the context; it must not outlive this identity.
  Result<SSL_CTX*> NewServerContext();

  // For tests: renew the certificate as if now were `now`.
  Status RenewAt(Time now);

 private:
  friend Result<std::shared_ptr<Identity>> LoadOrCreateIdentity(const std::string&, const std::vector<std::string>&);
  friend Result<std::shared_ptr<Identity>> LoadKeyPairIdentity(const std::string&, const std::string&);
  Status renew(Time now);

  ossl::KeyPtr key_;  // absent for an operator-provided pair
  Pin pin_;
  std::string path_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Served> current_;
  Time notAfter_;
  std::vector<std::string> hosts_;
};

Result<std::shared_ptr<Identity>> LoadOrCreateIdentity(const std::string& dir, const std::vector<std::string>& hosts);
Result<std::shared_ptr<Identity>> LoadKeyPairIdentity(const std::string& certFile, const std::string& keyFile);

struct IdentityReport {
  std::optional<Pin> Current, Next, Previous;
};
Result<IdentityReport> InspectIdentityDir(const std::string& dir);
Result<Pin> PrepareNextIdentity(const std::string& dir);
// (promoted pin, retired pin)
Result<std::pair<Pin, Pin>> PromoteNextIdentity(const std::string& dir);

}  // namespace korvel::tlsid
