/*
 * Tests how ClientTrust picks a trust source and the exact texts of its errors, how pins are
 * deduplicated, and the small helpers. It then runs real handshakes against a loopback TLSServer
 * under pinned, CA and system trust. Handshake applies settings to a fresh context that has a
 * VerifyFailure, connects, and returns the reason recorded on the connection, after checking that
 * the VerifyFailure recorded the same. Keys, certificates, temporary files and servers come from
 * testtls.
 */
#include "pkg/clienttrust/clienttrust.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "pkg/base/scoped_env.h"
#include "pkg/base/strings.h"
#include "pkg/clienttrust/testtls.h"

namespace korvel::clienttrust {
namespace {

using namespace std::chrono_literals;
using testtls::Cert;
using testtls::CertSpec;
using testtls::Key;
using testtls::TempFile;
using testtls::TLSServer;

// Full expected messages: the sentinel's text, a colon, then the detail TLSConfig adds.
const std::string kNoTrust =
    "tlsid: no way to verify the server's identity: pass --tls-pin=sha256:... (printed by korvel-server at "
    "startup), or --tls-ca=<file> for a private CA, or --tls-system for a publicly trusted certificate";
const std::string kConflicting =
    "tlsid: conflicting trust sources: --tls-pin, --tls-ca and --tls-system are alternatives; pass one";

// A well-formed pin made of 64 copies of one hex digit, such as PinOf('a').
std::string PinOf(char c) { return "sha256:" + std::string(64, c); }

// The pin with its hexadecimal digits in capitals (the prefix must stay).
std::string UpperDigits(std::string pin) {
  // Index 7 is the first character after "sha256:", which is 7 characters long.
  for (size_t i = 7; i < pin.size(); i++) pin[i] = static_cast<char>(::toupper(static_cast<unsigned char>(pin[i])));
  return pin;
}


// Every case must fail with exactly this message. The sentinel is also checked where the error is
// built from one; it is null where the error is plain formatted text or a wrapped I/O error.
TEST(TLSConfig, ConfigurationErrors) {
  // A PEM file holding only a key, so loading it as a CA bundle finds no certificate block.
  TempFile keyOnly(Key::NewEC().PEM());
  struct Case {
    const char* name;
    ClientTrust trust;
    std::string address;
    std::string message;
    const Sentinel* sentinel;
  } cases[] = {
      {"nothing", {}, "h:1", kNoTrust, &ErrNoTrust},
      {"pin and CA", {.PinText = PinOf('a'), .CAFile = "/ca.pem"}, "h:1", kConflicting, &ErrConflictingTrust},
      {"pin list and system", {.PinTexts = {PinOf('a')}, .System = true}, "h:1", kConflicting, &ErrConflictingTrust},
      {"CA and system", {.CAFile = "/ca.pem", .System = true}, "h:1", kConflicting, &ErrConflictingTrust},
      {"all three",
       {.PinText = PinOf('a'), .CAFile = "/ca.pem", .System = true},
       "h:1",
       kConflicting,
       &ErrConflictingTrust},
      {"only empty pin texts",
       {.PinTexts = {"", " , "}},
       "h:1",
       "tlsid: malformed pin: empty",
       &tlsid::ErrMalformedPin},
      {"short pin",
       {.PinText = PinOf('a') + ", sha256:abc"},
       "h:1",
       "tlsid: malformed pin: expected 64 hex characters after \"sha256:\", got 3",
       &tlsid::ErrMalformedPin},
      {"no name from the address",
       {.System = true},
       ":443",
       "tlsid: cannot determine the server name to verify from \":443\"; pass --tls-server-name",
       nullptr},
      {"missing CA file",
       {.CAFile = "/nonexistent/ca.pem"},
       "h:1",
       "tlsid: read CA bundle: open /nonexistent/ca.pem: no such file or directory",
       nullptr},
      {"CA file without certificates",
       {.CAFile = keyOnly.path()},
       "h:1",
       "tlsid: " + keyOnly.path() + " contains no usable certificates",
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = c.trust.TLSConfig(c.address);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(r.error().Is(*c.sentinel)) << c.name;
    }
  }
}

// a and aUpper differ only in letter case. The order a, b, c is expected because the second b, the
// empty piece between the commas and aUpper are all dropped. The address is empty because pins
// never look at it.
TEST(TLSConfig, PinsAreDeduplicatedByValue) {
  std::string a = "sha256:" + std::string(63, 'a') + "1";
  std::string b = PinOf('b'), c = PinOf('c');
  std::string aUpper = "sha256:" + std::string(63, 'A') + "1";
  ClientTrust trust{.PinText = a + ", " + b, .PinTexts = {b + ", , " + c, " " + aUpper}};
  auto s = trust.TLSConfig("");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->check, PeerCheck::kPins);
  ASSERT_EQ(s->pins.size(), 3u);
  EXPECT_EQ(s->pins[0].String(), a);
  EXPECT_EQ(s->pins[1].String(), b);
  EXPECT_EQ(s->pins[2].String(), c);
  // Pinned settings still carry the default minimum of TLS 1.2.
  EXPECT_EQ(s->minVersion, TLS1_2_VERSION);
}

TEST(TLSConfig, ServerNameForCAAndSystem) {
  Key caKey = Key::NewEC();
  // The CA file holds a certificate followed by a key, so the pool must end up with one
  // certificate.
  TempFile ca(Cert::Make({.isCA = true}, caKey).PEM() + Key::NewEC().PEM());
  struct Case {
    ClientTrust trust;
    std::string address, name;
  } cases[] = {
      {{.System = true}, "example.com:443", "example.com"},
      {{.System = true}, "example.com", "example.com"},
      {{.System = true}, "[::1]:443", "::1"},
      {{.System = true, .ServerName = "control.example"}, "10.0.0.1:443", "control.example"},
      {{.CAFile = ca.path()}, "127.0.0.1:8443", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto s = c.trust.TLSConfig(c.address);
    ASSERT_TRUE(s) << c.address << ": " << s.error().message();
    EXPECT_EQ(s->serverName, c.name);
    EXPECT_EQ(s->check, c.trust.System ? PeerCheck::kSystemRoots : PeerCheck::kCAPool);
    if (!c.trust.System) {
      EXPECT_EQ(s->roots->certs().size(), 1u);  // the key block is skipped
    }
  }
}

// A pin's short form is its first 12 hex digits followed by "...".
TEST(Helpers, DescribePinsAndHostOf) {
  auto a = *tlsid::ParsePin("sha256:0123456789ab" + std::string(52, '0'));
  auto b = *tlsid::ParsePin(PinOf('f'));
  EXPECT_EQ(describePins({a}), "sha256:0123456789ab...");
  EXPECT_EQ(describePins({a, b}), "one of sha256:0123456789ab..., sha256:ffffffffffff...");
  struct {
    const char *in, *host;
  } hosts[] = {{"h.example:443", "h.example"}, {"h.example", "h.example"}, {"[fd00::1]:50051", "fd00::1"},
               {"fd00::1", "fd00::1"},         {"[fd00::1]", "fd00::1"},   {":443", ""}};
  for (const auto& h : hosts) EXPECT_EQ(hostOf(h.in), h.host) << h.in;
}

// Returns -1 when the connection is refused, and closes the socket in that case.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One client handshake with the settings. Ok, or the refusal the settings
// recorded; also checks that the context's VerifyFailure saw the same.
Status Handshake(const TLSSettings& s, int port) {
  // Each handshake gets its own context and VerifyFailure, so reasons from earlier cases cannot
  // leak in.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  auto failure = std::make_shared<VerifyFailure>();
  if (auto st = s.Apply(ctx, failure); !st) {
    SSL_CTX_free(ctx);
    return st;
  }
  // Whatever the check, Apply must have set TLS 1.2 as the minimum version.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  SSL* ssl = SSL_new(ctx);
  EXPECT_TRUE(s.ApplyTo(ssl));
  int fd = ConnectLoopback(port);
  SSL_set_fd(ssl, fd);
  Status out;
  if (SSL_connect(ssl) != 1) {
    // The reason stored on the connection must match the one the context's VerifyFailure got. An
    // empty reason is swapped for a text of its own, so a refusal nobody recorded still fails the
    // test with a message.
    Error why = TLSSettings::FailureOf(ssl);
    EXPECT_EQ(failure->Get().message(), why.message());
    out = Fail(why.ok() ? Error("handshake failed without a recorded reason") : why);
  } else {
    EXPECT_TRUE(failure->Get().ok());
    // The server closes after its handler ran; waiting for that makes what
    // the handler saw safe to read.
    char b;
    EXPECT_LE(SSL_read(ssl, &b, 1), 0);
  }
  // Clears what the handshake left in OpenSSL's error queue so it does not show up in the next
  // case.
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

// The server always uses the key `served`, so certificates that are expired, not yet valid, for
// other names or from an unknown CA are all accepted. The refused cases are those whose pin is
// another key, including the CA's key.
TEST(Pinned, OnlyTheLeafKeyDecides) {
  Key served = Key::NewEC(), other = Key::NewEC(), third = Key::NewEC(), caKey = Key::NewEC();
  Cert ca = Cert::Make({.commonName = "some CA", .isCA = true}, caKey);
  std::string presented = served.Pin().Short();
  struct Case {
    const char* name;
    std::vector<Cert> chain;
    std::string pins;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"valid self-signed", {Cert::Make({.dnsNames = {"localhost"}}, served)}, served.Pin().String(), ""},
      {"expired", {Cert::Make({.notBefore = -48h, .notAfter = -24h}, served)}, served.Pin().String(), ""},
      {"not yet valid", {Cert::Make({.notBefore = 24h, .notAfter = 48h}, served)}, served.Pin().String(), ""},
      {"names another host",
       {Cert::Make({.dnsNames = {"elsewhere.example"}, .ipAddresses = {"192.0.2.7"}}, served)},
       served.Pin().String(),
       ""},
      {"second of two pins, in capitals",
       {Cert::Make({}, served)},
       other.Pin().String() + "," + UpperDigits(served.Pin().String()),
       ""},
      {"signed by an unknown CA", {Cert::Make({}, served, &ca, &caKey), ca}, served.Pin().String(), ""},
      {"pin of the CA, not of the leaf",
       {Cert::Make({}, served, &ca, &caKey), ca},
       caKey.Pin().String(),
       "tlsid: server key does not match the pin: server presented " + presented + ", expected " + caKey.Pin().Short()},
      {"another key",
       {Cert::Make({.dnsNames = {"localhost"}}, served)},
       other.Pin().String(),
       "tlsid: server key does not match the pin: server presented " + presented + ", expected " + other.Pin().Short()},
      {"another key, two pins",
       {Cert::Make({}, served)},
       other.Pin().String() + ", " + third.Pin().String(),
       "tlsid: server key does not match the pin: server presented " + presented + ", expected one of " +
           other.Pin().Short() + ", " + third.Pin().Short()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case presents exactly that case's chain.
    TLSServer server(c.chain, served);
    // The pins go through TLSConfig, so the capital-letter case also checks that parsing ignores
    // letter case.
    auto s = ClientTrust{.PinText = c.pins}.TLSConfig(server.address());
    ASSERT_TRUE(s) << s.error().message();
    auto st = Handshake(*s, server.port());
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.refusal);
      EXPECT_TRUE(st.error().Is(ErrPinMismatch));
    }
  }
}

TEST(Pinned, FailedApplyRefusesEveryServer) {
  Key served = Key::NewEC();
  TLSServer server({Cert::Make({}, served)}, served);
  TLSSettings empty;
  empty.check = PeerCheck::kPins;  // no pins: must not turn into "accept anything"
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The context starts out accepting anything. The handshake can only fail if the refuse-all
  // callback that Apply installs first is still there after Apply fails.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  auto st = empty.Apply(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tlsid: malformed pin: empty");
  SSL* ssl = SSL_new(ctx);
  int fd = ConnectLoopback(server.port());
  SSL_set_fd(ssl, fd);
  EXPECT_NE(SSL_connect(ssl), 1);
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  // No completed handshake on the server side shows that the client ended the handshake itself.
  EXPECT_EQ(server.handshakes(), 0);
}

// The client always dials 127.0.0.1. With no server name given, that address is checked against
// the certificate's IP addresses, so a certificate that names only "localhost" is refused.
TEST(CATrust, VerifiesChainDatesAndNameOrAddress) {
  Key caKey = Key::NewEC(), otherCAKey = Key::NewEC(), leafKey = Key::NewEC();
  Cert ca = Cert::Make({.commonName = "test CA", .isCA = true}, caKey);
  Cert otherCA = Cert::Make({.commonName = "other CA", .isCA = true}, otherCAKey);
  TempFile caFile(ca.PEM());
  struct Case {
    const char* name;
    Cert leaf;
    std::string serverName;  // empty: from the address 127.0.0.1:port
    std::string refusal;
  } cases[] = {
      {"IPv4 address in the certificate", Cert::Make({.ipAddresses = {"127.0.0.1"}}, leafKey, &ca, &caKey), "", ""},
      {"only a name, address dialled", Cert::Make({.dnsNames = {"localhost"}}, leafKey, &ca, &caKey), "",
       "tlsid: verify server certificate: IP address mismatch"},
      {"another address", Cert::Make({.ipAddresses = {"127.0.0.2"}}, leafKey, &ca, &caKey), "",
       "tlsid: verify server certificate: IP address mismatch"},
      {"server name given", Cert::Make({.dnsNames = {"control.test"}}, leafKey, &ca, &caKey), "control.test", ""},
      {"server name not in the certificate", Cert::Make({.ipAddresses = {"127.0.0.1"}}, leafKey, &ca, &caKey),
       "control.test", "tlsid: verify server certificate: hostname mismatch"},
      {"expired", Cert::Make({.ipAddresses = {"127.0.0.1"}, .notBefore = -48h, .notAfter = -24h}, leafKey, &ca, &caKey),
       "", "tlsid: verify server certificate: certificate has expired"},
      {"another CA", Cert::Make({.ipAddresses = {"127.0.0.1"}}, leafKey, &otherCA, &otherCAKey), "",
       "tlsid: verify server certificate: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sni;
    std::mutex mu;
    // The handler stores the SNI the server received. It is read under mu, because Handshake waits
    // for the server to close only before it reads.
    TLSServer server({c.leaf}, leafKey, [&](SSL* ssl) {
      std::lock_guard lock(mu);
      const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      sni = n ? n : "";
    });
    auto s = ClientTrust{.CAFile = caFile.path(), .ServerName = c.serverName}.TLSConfig(server.address());
    ASSERT_TRUE(s) << s.error().message();
    auto st = Handshake(*s, server.port());
    if (c.refusal.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(server.handshakes(), 1);
      std::lock_guard lock(mu);
      EXPECT_EQ(sni, c.serverName);  // names are indicated, addresses are not
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.refusal);
      // On a refusal the server must have finished no handshake.
      EXPECT_EQ(server.handshakes(), 0);
    }
  }
}

// The same settings are applied twice: the default paths are loaded when Apply runs, so each
// Handshake sees the environment set just before it.
TEST(SystemTrust, DefaultRootsHonourSSLCertFile) {
  Key caKey = Key::NewEC(), leafKey = Key::NewEC();
  Cert ca = Cert::Make({.isCA = true}, caKey);
  TempFile caFile(ca.PEM());
  TLSServer server({Cert::Make({.dnsNames = {"localhost"}}, leafKey, &ca, &caKey)}, leafKey);
  auto s = ClientTrust{.System = true, .ServerName = "localhost"}.TLSConfig(server.address());
  ASSERT_TRUE(s);
  {
    ScopedEnv env("SSL_CERT_FILE", caFile.path());
    // An unusable certificate directory leaves the file as the only source of roots.
    ScopedEnv dir("SSL_CERT_DIR", "/nonexistent");
    EXPECT_TRUE(Handshake(*s, server.port()));
  }
  {
    // The test CA is in no system bundle.
    ScopedEnv env("SSL_CERT_FILE", std::nullopt);
    auto st = Handshake(*s, server.port());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "tlsid: verify server certificate: unable to get local issuer certificate");
  }
}

}  // namespace
}  // namespace korvel::clienttrust
