/*
 * Sets up OpenSSL client contexts so they check a server by key pins, a private CA bundle or the
 * system roots, and turns ClientTrust options into those settings. TLSConfig counts the trust
 * sources, then builds pinned settings or CA/system settings whose server name comes from the
 * address. Apply first installs a callback that refuses every server, then the chosen check, and
 * attaches a copy of the settings to the context through an ex-data slot whose free callback
 * deletes it. During a handshake VerifyPinned or VerifyChain reads that copy. On a refusal
 * RecordRefusal stores the reason for FailureOf and VerifyFailure::Get to return.
 */
#include "pkg/clienttrust/clienttrust.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/netaddr/netaddr.h"

namespace korvel::clienttrust {

const Sentinel ErrNoTrust("tlsid: no way to verify the server's identity");
const Sentinel ErrConflictingTrust("tlsid: conflicting trust sources");
const Sentinel ErrPinMismatch("tlsid: server key does not match the pin");

CAPool::~CAPool() {
  for (X509* c : certs_) X509_free(c);
}

// Only the first error is kept, and the mutex is held while it is checked, so handshakes of one
// context that run at the same time cannot replace the earliest reason.
void VerifyFailure::Record(const Error& e) {
  std::lock_guard lock(mu_);
  if (err_.ok()) err_ = e;
}

Error VerifyFailure::Get() const {
  std::lock_guard lock(mu_);
  return err_;
}

namespace {

// What a configured context's verification reads during a handshake. The
// context owns it (freed with the context), so no caller has to keep the
// settings alive for as long as libcurl or a server keeps the context.
struct CtxState {
  TLSSettings settings;
  std::shared_ptr<VerifyFailure> failure;
};

// Free callbacks for the two ex-data indexes; OpenSSL calls them when a context or a connection is
// freed, which is how each CtxState and each recorded Error is released.
void FreeCtxState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CtxState*>(ptr); }
void FreeConnError(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Error*>(ptr); }

struct ExIndexes {
  int ctx;
  int conn;
};

// The indexes are allocated once, on first use, by a function-local static whose initialisation
// C++ makes thread-safe. Every Apply and every lookup shares them.
const ExIndexes& Indexes() {
  static const ExIndexes idx{
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCtxState),
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeConnError),
  };
  return idx;
}

// Gets back the connection whose chain is being verified, through the index OpenSSL uses to attach
// the SSL to the store context.
SSL* ConnOf(X509_STORE_CTX* x) {
  return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

// Null for a null connection, and for a context that Apply has not configured.
const CtxState* StateOf(const SSL* ssl) {
  if (!ssl) return nullptr;
  return static_cast<const CtxState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), Indexes().ctx));
}

void RecordRefusal(SSL* ssl, const CtxState* st, const Error& e) {
  // The connection's slot keeps only its first refusal. The new Error belongs to the connection
  // and is deleted by FreeConnError.
  if (ssl && SSL_get_ex_data(ssl, Indexes().conn) == nullptr) SSL_set_ex_data(ssl, Indexes().conn, new Error(e));
  if (st && st->failure) st->failure->Record(e);
}

Status CheckPins(X509* leaf, const std::vector<tlsid::Pin>& pins) {
  if (!leaf) return Fail(Error::Sentinelf(ErrPinMismatch, "server presented no certificate"));
  unsigned char* der = nullptr;
  // i2d_X509 allocates der. A negative length means encoding failed, and it becomes an empty
  // string rather than a huge size.
  int n = i2d_X509(leaf, &der);
  std::string derText(reinterpret_cast<const char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  auto got = tlsid::PinFromDER(derText);
  if (!got) return Fail(got.error());
  // Every configured pin is compared, so the time taken does not tell which
  // one matched.
  bool match = false;
  for (const auto& p : pins) match = p.Equal(*got) || match;
  if (match) return {};
  return Fail(Error::Sentinelf(ErrPinMismatch,
                               fmt::format("server presented {}, expected {}", got->Short(), describePins(pins))));
}

// Replaces the library's chain verification entirely: only the leaf's key
// counts, so chain, names and dates cannot refuse a pinned server.
int VerifyPinned(X509_STORE_CTX* x, void* arg) {
  // arg is the CtxState that Apply passed with this callback; the context owns it, so it lives as
  // long as the context does.
  const auto* st = static_cast<const CtxState*>(arg);
  // Only the leaf is handed to CheckPins; any intermediates the server sent play no part.
  auto ok = CheckPins(X509_STORE_CTX_get0_cert(x), st->settings.pins);
  if (ok) {
    // Clearing the error code makes the handshake go on as verified.
    X509_STORE_CTX_set_error(x, X509_V_OK);
    return 1;
  }
  RecordRefusal(ConnOf(x), st, ok.error());
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Installed first by Apply, so a context whose setup stopped partway ends every handshake with an
// application verification error.
int RefuseAll(X509_STORE_CTX* x, void*) {
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The library verifies chain, dates and name; this only keeps its reason.
int VerifyChain(int preverified, X509_STORE_CTX* x) {
  // A zero preverified means OpenSSL refused this certificate. Its error code is turned into text
  // such as "hostname mismatch" and recorded, and the verdict is passed on unchanged.
  if (!preverified) {
    SSL* ssl = ConnOf(x);
    int err = X509_STORE_CTX_get_error(x);
    RecordRefusal(ssl, StateOf(ssl),
                  Error(fmt::format("tlsid: verify server certificate: {}", X509_verify_cert_error_string(err))));
  }
  return preverified;
}

std::string OpenSSLError() {
  // Takes the earliest queued error and clears the rest, so a later call does not report one left
  // over from here.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

TLSSettings TLSSettings::SystemRoots(std::string serverName) {
  TLSSettings s;
  s.check = PeerCheck::kSystemRoots;
  s.serverName = std::move(serverName);
  return s;
}

Status TLSSettings::Apply(SSL_CTX* ctx, std::shared_ptr<VerifyFailure> failure) const {
  if (!ctx) return Fail("tlsid: no TLS context to configure");
  // Until the chosen check is installed, every server is refused: a caller
  // that goes on after a failed Apply gets no connection, never an
  // unverified one.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, RefuseAll, nullptr);
  // A failure here returns with RefuseAll still installed.
  if (SSL_CTX_set_min_proto_version(ctx, minVersion) != 1)
    return Fail("tlsid: set minimum TLS version: " + OpenSSLError());
  // The state copies these settings, so the pins, the name and the shared roots live as long as
  // the context and not as long as this TLSSettings.
  auto st = std::make_unique<CtxState>(CtxState{*this, std::move(failure)});
  switch (check) {
    case PeerCheck::kPins:
      // Never install a check that would accept every key.
      if (pins.empty()) return Fail(Error::Sentinelf(tlsid::ErrMalformedPin, "empty"));
      // Peer verification stays on, and the custom callback replaces OpenSSL's whole chain
      // verification with the pin comparison.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(ctx, VerifyPinned, st.get());
      break;
    case PeerCheck::kCAPool:
    case PeerCheck::kSystemRoots: {
      if (serverName.empty()) return Fail("tlsid: no server name to verify");
      // A fresh store: whatever the context's creator loaded (libcurl's
      // default bundle, say) must not widen the chosen roots.
      X509_STORE* store = X509_STORE_new();
      if (!store) return Fail("tlsid: certificate store: " + OpenSSLError());
      SSL_CTX_set_cert_store(ctx, store);  // the context owns it now
      // kCAPool puts only the bundle's certificates into the fresh store; kSystemRoots loads the
      // default verify paths into it, and those honour SSL_CERT_FILE and SSL_CERT_DIR.
      if (check == PeerCheck::kCAPool) {
        if (!roots || roots->certs().empty()) return Fail("tlsid: CA trust without certificates");
        for (X509* c : roots->certs()) {
          if (X509_STORE_add_cert(store, c) != 1) return Fail("tlsid: add CA certificate: " + OpenSSLError());
        }
      } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        return Fail("tlsid: load system roots: " + OpenSSLError());
      }
      X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
      if (auto ip = netaddr::Addr::Parse(serverName)) {
        X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, ip->String().c_str()) != 1)
          return Fail(fmt::format("tlsid: set address to verify {}: {}", Quote(serverName), OpenSSLError()));
      } else {
        // A wildcard only matches as a whole leftmost label: "*.example.com" can match, a partial
        // one like "w*.example.com" cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(param, serverName.data(), serverName.size()) != 1)
          return Fail(fmt::format("tlsid: set name to verify {}: {}", Quote(serverName), OpenSSLError()));
      }
      // Removing the custom callback brings back OpenSSL's own chain, date and name checks;
      // VerifyChain only watches their verdict.
      SSL_CTX_set_cert_verify_callback(ctx, nullptr, nullptr);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyChain);
      break;
    }
  }
  // Applying twice to one context replaces its state. The old one is deleted only after the new
  // one is attached.
  void* old = SSL_CTX_get_ex_data(ctx, Indexes().ctx);
  if (SSL_CTX_set_ex_data(ctx, Indexes().ctx, st.get()) != 1)
    return Fail("tlsid: attach verification state: " + OpenSSLError());
  // From here on the context owns the state and frees it through FreeCtxState.
  st.release();
  delete static_cast<CtxState*>(old);
  return {};
}

Status TLSSettings::ApplyTo(SSL* ssl) const {
  if (!ssl) return Fail("tlsid: no TLS connection to configure");
  // SNI is sent only for a DNS name: pins verify no name, and address texts are not sent as a
  // server name.
  if (check == PeerCheck::kPins || serverName.empty() || netaddr::Addr::Parse(serverName)) return {};
  if (SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1)
    return Fail(fmt::format("tlsid: set server name {}: {}", Quote(serverName), OpenSSLError()));
  return {};
}

// Reads the slot RecordRefusal fills. It returns an empty Error when the handshake was not refused
// or failed for another reason.
Error TLSSettings::FailureOf(const SSL* ssl) {
  if (!ssl) return Error();
  const auto* e = static_cast<const Error*>(SSL_get_ex_data(ssl, Indexes().conn));
  return e ? *e : Error();
}

// PinText comes first, so its pins lead. Pins are compared by parsed bytes, so the same pin in
// capitals is dropped. A single malformed piece fails the whole call.
Result<std::vector<tlsid::Pin>> ClientTrust::AllPins() const {
  std::vector<std::string> texts;
  texts.reserve(PinTexts.size() + 1);
  texts.push_back(PinText);
  texts.insert(texts.end(), PinTexts.begin(), PinTexts.end());
  std::vector<tlsid::Pin> out;
  for (const auto& piece : tlsid::SplitPins(texts)) {
    auto pin = tlsid::ParsePin(piece);
    if (!pin) return Fail(pin.error());
    bool seen = false;
    for (const auto& p : out) seen = seen || p.bytes == pin->bytes;
    if (!seen) out.push_back(*pin);
  }
  return out;
}

Result<TLSSettings> ClientTrust::pinnedConfig() const {
  auto pins = AllPins();
  if (!pins) return Fail(pins.error());
  // Texts that hold only blanks and commas, such as " , ", count as a pin source in TLSConfig but
  // yield no pins, and they end here with the malformed-pin error.
  if (pins->empty()) return Fail(Error::Sentinelf(tlsid::ErrMalformedPin, "empty"));
  TLSSettings s;
  s.check = PeerCheck::kPins;
  s.pins = std::move(*pins);
  return s;
}

Result<TLSSettings> ClientTrust::TLSConfig(std::string_view address) const {
  // Each option counts at most once, however many pins it holds, so PinText together with PinTexts
  // is still one source.
  int sources = (System ? 1 : 0) + (CAFile.empty() ? 0 : 1) + (PinText.empty() && PinTexts.empty() ? 0 : 1);
  if (sources == 0)
    return Fail(Error::Sentinelf(ErrNoTrust,
                                 "pass --tls-pin=sha256:... (printed by korvel-server at startup), or "
                                 "--tls-ca=<file> for a private CA, or --tls-system for a publicly trusted "
                                 "certificate"));
  if (sources > 1)
    return Fail(
        Error::Sentinelf(ErrConflictingTrust, "--tls-pin, --tls-ca and --tls-system are alternatives; pass one"));
  // With exactly one source that is neither system nor CA, it is the pins, and the address is not
  // looked at.
  if (!System && CAFile.empty()) return pinnedConfig();

  // An explicit ServerName wins. Otherwise the host of the address is used, and ":443" gives an
  // empty name, which is refused.
  std::string name = ServerName.empty() ? hostOf(address) : ServerName;
  if (name.empty())
    return Fail(fmt::format("tlsid: cannot determine the server name to verify from {}; pass --tls-server-name",
                            Quote(address)));
  TLSSettings s;
  s.serverName = std::move(name);
  if (System) {
    s.check = PeerCheck::kSystemRoots;
    return s;
  }
  // The bundle is read when the settings are built, and every context applied from them shares the
  // resulting pool.
  auto pool = loadCAPool(CAFile);
  if (!pool) return Fail(pool.error());
  s.check = PeerCheck::kCAPool;
  s.roots = std::move(*pool);
  return s;
}

std::string describePins(const std::vector<tlsid::Pin>& pins) {
  // One pin prints alone, for example "sha256:0123456789ab..."; several print as "one of A, B".
  if (pins.size() == 1) return pins[0].Short();
  std::vector<std::string> shorts;
  shorts.reserve(pins.size());
  for (const auto& p : pins) shorts.push_back(p.Short());
  return "one of " + Join(shorts, ", ");
}

Result<std::shared_ptr<const CAPool>> loadCAPool(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(Error::Wrap("tlsid: read CA bundle", data.error()));
  auto pool = std::make_shared<CAPool>();
  // The BIO reads the file's bytes in place, so data has to outlive it; it is freed before the
  // function returns.
  BIO* bio = BIO_new_mem_buf(data->data(), static_cast<int>(data->size()));
  if (!bio) return Fail("tlsid: read CA bundle: " + OpenSSLError());
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    // Anything other than 1 (the end of the data, or a block it cannot read) stops the loop, so no
    // block after that point is read.
    if (PEM_read_bio(bio, &name, &header, &der, &len) != 1) break;
    // Only plain certificate blocks count; keys, requests or encrypted
    // blocks sharing the file are skipped, as is a block that does not parse.
    if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      const unsigned char* p = der;
      // A certificate block that d2i_X509 cannot decode is skipped without an error.
      if (X509* cert = d2i_X509(nullptr, &p, len)) pool->Add(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  BIO_free(bio);
  // Skipped blocks and the end of the data leave errors in OpenSSL's queue; clearing them keeps a
  // later OpenSSLError from reporting them.
  ERR_clear_error();
  if (pool->certs().empty()) return Fail(fmt::format("tlsid: {} contains no usable certificates", path));
  return std::shared_ptr<const CAPool>(std::move(pool));
}

std::string hostOf(std::string_view address) {
  // "[fd00::1]:50051" gives "fd00::1" here. Texts without a port fall through: a bracketed
  // "[fd00::1]" loses its brackets, and a bare "fd00::1" or "h.example" is returned whole.
  if (auto hp = netaddr::SplitHostPort(address)) return hp->host;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    return std::string(address.substr(1, address.size() - 2));
  return std::string(address);
}

}  // namespace korvel::clienttrust
