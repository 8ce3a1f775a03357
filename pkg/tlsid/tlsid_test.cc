/*
 * Tests the TLS identity code: pins parsed from text and DER, self-managed key directories created
 * and reloaded with permissions restored, refusal of symlinked, RSA and non-PEM key files, the
 * certificate's subject, SAN order and lifetime, renewal near expiry, key rotation through next
 * and previous key files, operator-supplied key pairs, and a server context that keeps serving
 * across renewals. Each test works in its own TempDir, and Mode reads back the permission bits the
 * code under test set. Most identity tests start from LoadOrCreateIdentity and then check the
 * certificate() result, whose chain[0] is the leaf certificate.
 */
#include "pkg/tlsid/tlsid.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <type_traits>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"

namespace korvel::tlsid {
namespace {

namespace fs = std::filesystem;

// Each test gets a unique path under the system temp directory. The constructor only picks the
// name; the code under test creates the directory, and the destructor removes whatever tree ended
// up there.
class TempDir {
 public:
  // Six random bytes give twelve hex characters of name, so tests running at once in one temp
  // directory do not share paths.
  TempDir() : path_(fs::temp_directory_path() / ("korvel-tls-" + HexEncode(*RandomBytes(6)))) {}
  ~TempDir() { fs::remove_all(path_); }
  std::string str() const { return path_.string(); }
  std::string file(const char* n) const { return (path_ / n).string(); }

 private:
  fs::path path_;
};

// Masking with 0777 keeps only the rwx bits and drops file type and setuid, setgid and sticky
// bits, so 0600 compares directly. If stat fails, the zeroed struct makes this return 0, which
// fails any mode expectation instead of crashing.
int Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Leading and trailing spaces are trimmed and uppercase hex is accepted, but the output is always
// lowercase. The "sha256:" prefix itself is case-sensitive. Length is checked before hex decoding,
// so 63 characters reports the count, while 64 characters with a 'g' reaches the hex decoder.
// Every refusal wraps ErrMalformedPin.
TEST(Pins, ParseAndFormat) {
  std::string hex(64, 'a');
  auto p = ParsePin("  sha256:" + std::string(64, 'A') + " ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "sha256:" + hex);
  // Short keeps the prefix and the first 12 hex characters, then "...".
  EXPECT_EQ(p->Short(), "sha256:aaaaaaaaaaaa...");
  struct Case {
    std::string in, msg;
  } bad[] = {
      {"", "tlsid: malformed pin: empty"},
      {"SHA256:" + hex, "tlsid: malformed pin: \"SHA256:" + hex + "\" is missing the \"sha256:\" prefix"},
      {"sha256:" + hex.substr(1), "tlsid: malformed pin: expected 64 hex characters after \"sha256:\", got 63"},
      {"sha256:" + hex.substr(1) + "g", "tlsid: malformed pin: encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : bad) {
    auto r = ParsePin(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_TRUE(r.error().Is(ErrMalformedPin));
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

// Each argument is split on commas and trimmed, empties are dropped, and repeats keep their first
// position: "A, B" and "B,,C" give A, B, C.
TEST(Pins, SplitPinsDropsEmptyAndRepeated) {
  EXPECT_EQ(SplitPins({"A, B", "B,,C"}), (std::vector<std::string>{"A", "B", "C"}));
}

// The first call creates the key directory and any parents at 0700 and the key at 0600. A later
// load of the same directory tightens a loosened key file back to 0600 rather than refusing it,
// and it reuses the same key, so the pin stays the same.
TEST(Identity, CreateThenLoadSameKeyWithModesRepaired) {
  TempDir dir;
  std::string sub = dir.str() + "/nested/id";
  auto a = LoadOrCreateIdentity(sub, {});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(Mode(sub), 0700);
  EXPECT_EQ(Mode(dir.str() + "/nested"), 0700) << "a parent created on the way is private too";
  std::string key = sub + "/control-tls.key";
  EXPECT_EQ(Mode(key), 0600);
  EXPECT_TRUE((*a)->IsSelfManaged());
  // Group and world read are added here, so that the reload below has to tighten them.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  auto b = LoadOrCreateIdentity(sub, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(Mode(key), 0600);
  EXPECT_TRUE((*a)->pin().Equal((*b)->pin()));
  // The pin is the SHA-256 of the served certificate's public key.
  auto served = (*b)->certificate();
  ASSERT_TRUE(served);
  EXPECT_TRUE(PinFromCertificate((*served)->chain[0]).Equal((*b)->pin()));
}

// Three key files are refused, each with a message naming the full path: a symlink (even one
// pointing at a valid key made by the same code), an unencrypted PKCS#8 RSA key, and text that is
// not PEM at all.
TEST(Identity, RefusesSymlinksAndNonECDSAKeys) {
  TempDir dir;
  // This builds a valid identity first, so the symlink points at a real ECDSA key and the refusal
  // is about the link alone.
  ASSERT_TRUE(LoadOrCreateIdentity(dir.str() + "/real", {}));
  fs::create_directories(dir.str() + "/link");
  fs::create_symlink(dir.str() + "/real/control-tls.key", dir.str() + "/link/control-tls.key");
  auto r = LoadOrCreateIdentity(dir.str() + "/link", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "tlsid: " + dir.str() + "/link/control-tls.key must be a regular private key file, not a symlink");

  fs::create_directories(dir.str() + "/rsa");
  // This is a 2048-bit RSA key written as unencrypted PKCS#8 PEM, so the file parses and only the
  // key type is wrong.
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  std::string path = dir.str() + "/rsa/control-tls.key";
  FILE* f = fopen(path.c_str(), "w");
  PEM_write_PKCS8PrivateKey(f, rsa, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  EVP_PKEY_free(rsa);
  auto r2 = LoadOrCreateIdentity(dir.str() + "/rsa", {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "tlsid: " + path + " holds a *rsa.PrivateKey, want an ECDSA key");

  fs::create_directories(dir.str() + "/junk");
  std::ofstream(dir.str() + "/junk/control-tls.key") << "not a key";
  auto r3 = LoadOrCreateIdentity(dir.str() + "/junk", {});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "tlsid: " + dir.str() + "/junk/control-tls.key is not a PEM private key");
}

TEST(Identity, CertificateFieldsAndSANOrder) {
  TempDir dir;
  auto id = LoadOrCreateIdentity(dir.str(), {"192.0.2.10", "", "control"});
  ASSERT_TRUE(id);
  auto served = (*id)->certificate();
  ASSERT_TRUE(served);
  X509* cert = (*served)->chain[0];
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "korvel-server");
  EXPECT_EQ(X509_check_ca(cert), 1);
  // X509_get_ext_d2i hands back a newly allocated GENERAL_NAMES that the caller frees. If the
  // extension were absent it returns null, and sk_GENERAL_NAME_num of null is -1, so the loop
  // would not run.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::vector<std::string> dns, ips;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)));
    if (g->type == GEN_IPADD)
      ips.push_back(HexEncode(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.iPAddress)),
                                               ASN1_STRING_length(g->d.iPAddress))));
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(dns, (std::vector<std::string>{"control", "localhost"}));
  EXPECT_EQ(ips, (std::vector<std::string>{"c000020a", "7f000001", "00000000000000000000000000000001"}));
  Time end = (*id)->NotAfter();
  EXPECT_GT(end.Sub(Time::Now()), std::chrono::hours(24 * 364));
}

// RenewAt issues the certificate as if it were made at the given time, and the next certificate()
// call renews it when 30 days or fewer remain. Made 340 days ago, the certificate has 25 days left
// (a 365-day life), so a new certificate is issued. Made 325 days ago, it has 40 days left and is
// kept. The key never changes.
TEST(Identity, RenewsWhenThirtyDaysOrLessRemainPinUnchanged) {
  TempDir dir;
  auto id = LoadOrCreateIdentity(dir.str(), {});
  ASSERT_TRUE(id);
  // A certificate made 340 days ago has 25 days left.
  ASSERT_TRUE((*id)->RenewAt(Time::Now().Add(std::chrono::hours(-24 * 340))));
  // This is read before certificate(), because that call is the one that renews.
  Time old = (*id)->NotAfter();
  auto served = (*id)->certificate();
  ASSERT_TRUE(served);
  EXPECT_GT((*id)->NotAfter(), old);
  EXPECT_TRUE(PinFromCertificate((*served)->chain[0]).Equal((*id)->pin()));
  // 40 days left: kept.
  ASSERT_TRUE((*id)->RenewAt(Time::Now().Add(std::chrono::hours(-24 * 325))));
  Time kept = (*id)->NotAfter();
  ASSERT_TRUE((*id)->certificate());
  EXPECT_EQ((*id)->NotAfter(), kept);
}

// PrepareNextIdentity needs a current key and refuses a second next key, keeping the first.
// PromoteNextIdentity needs a next key; it returns (new current pin, retired pin) and moves
// current to previous and next to current. It refuses while a retired key from the last promotion
// is still present, and it refuses a next key equal to the current one, leaving the files as they
// were.
TEST(Rotation, PrepareTwicePromoteAndForeignPrevious) {
  TempDir dir;
  // The directory has not been created yet, so there is no current key.
  auto prepEmpty = PrepareNextIdentity(dir.str());
  ASSERT_FALSE(prepEmpty);
  EXPECT_TRUE(prepEmpty.error().Is(ErrNoCurrentKey));
  auto id = LoadOrCreateIdentity(dir.str(), {});
  ASSERT_TRUE(id);
  auto none = PromoteNextIdentity(dir.str());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "tlsid: no next key to promote: run prepare-next first");
  auto next = PrepareNextIdentity(dir.str());
  ASSERT_TRUE(next);
  EXPECT_EQ(Mode(dir.file("next-control-tls.key")), 0600);
  auto again = PrepareNextIdentity(dir.str());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "tlsid: a next key is already prepared: " + dir.file("next-control-tls.key"));
  auto report = InspectIdentityDir(dir.str());
  ASSERT_TRUE(report && report->Next);
  EXPECT_TRUE(report->Next->Equal(*next)) << "the first next key is kept";

  auto promoted = PromoteNextIdentity(dir.str());
  ASSERT_TRUE(promoted) << promoted.error().message();
  // The first pin is the promoted next key and the second is the key it replaced.
  EXPECT_TRUE(promoted->first.Equal(*next));
  EXPECT_TRUE(promoted->second.Equal((*id)->pin()));
  report = InspectIdentityDir(dir.str());
  EXPECT_FALSE(report->Next);
  EXPECT_TRUE(report->Previous->Equal((*id)->pin()));
  EXPECT_TRUE(report->Current->Equal(*next));

  // Another rotation while the retired key is still here is refused.
  ASSERT_TRUE(PrepareNextIdentity(dir.str()));
  // The directory now holds a previous key, a current key and a new next key, and promoting would
  // overwrite a previous key that is not the current one.
  auto foreign = PromoteNextIdentity(dir.str());
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(ErrPreviousDiffers));
  auto after = InspectIdentityDir(dir.str());
  EXPECT_TRUE(after->Current->Equal(*next)) << "nothing changed";

  // next == current
  fs::remove(dir.file("next-control-tls.key"));
  // The prepared next key is replaced by a byte copy of the current key, so the only reason for
  // refusal is that the two keys are equal.
  fs::copy_file(dir.file("control-tls.key"), dir.file("next-control-tls.key"));
  auto same = PromoteNextIdentity(dir.str());
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(),
            "tlsid: next-control-tls.key holds the same key as control-tls.key; nothing to rotate to");
}

// A self-managed identity's chain and key PEM, written to plain files and loaded as a pair, give
// an identity that is not self-managed but has the same pin. A certificate file with no PEM blocks
// is refused by name.
TEST(KeyPair, OperatorSuppliedPairIsServedUnchanged) {
  TempDir dir;
  auto self = LoadOrCreateIdentity(dir.str() + "/a", {});
  ASSERT_TRUE(self);
  auto served = (*self)->certificate();
  std::ofstream(dir.file("cert.pem")) << (*served)->chainPEM;
  std::ofstream(dir.file("key.pem")) << (*served)->keyPEM;
  auto pair = LoadKeyPairIdentity(dir.file("cert.pem"), dir.file("key.pem"));
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_FALSE((*pair)->IsSelfManaged());
  EXPECT_TRUE((*pair)->pin().Equal((*self)->pin()));
  std::ofstream(dir.file("empty.pem")) << "";
  auto empty = LoadKeyPairIdentity(dir.file("empty.pem"), dir.file("key.pem"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "tlsid: " + dir.file("empty.pem") + " contains no certificate");
}

// A served chain frees its certificates and key; a copy would free them twice.
static_assert(!std::is_copy_constructible_v<Served> && !std::is_copy_assignable_v<Served>);

// An absent key file, non-PEM text, another identity's key and an encrypted copy of the right key
// are each refused. The messages wrap the loader's own text after "load key pair".
TEST(KeyPair, RefusalsReleaseWhatWasRead) {
  TempDir dir;
  auto a = LoadOrCreateIdentity(dir.str() + "/a", {});
  auto b = LoadOrCreateIdentity(dir.str() + "/b", {});
  ASSERT_TRUE(a && b);
  std::ofstream(dir.file("cert.pem")) << (*(*a)->certificate())->chainPEM;
  std::ofstream(dir.file("other-key.pem")) << (*(*b)->certificate())->keyPEM;
  std::ofstream(dir.file("junk.pem")) << "not a key";

  auto missing = LoadKeyPairIdentity(dir.file("cert.pem"), dir.file("absent.pem"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "tlsid: load key pair: open " + dir.file("absent.pem") + ": no such file or directory");
  auto junk = LoadKeyPairIdentity(dir.file("cert.pem"), dir.file("junk.pem"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "tlsid: load key pair: tls: failed to find any PEM data in key input");
  auto mismatch = LoadKeyPairIdentity(dir.file("cert.pem"), dir.file("other-key.pem"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "tlsid: load key pair: tls: private key does not match public key");

  // The right key, encrypted: refused at once, never a pass-phrase prompt.
  {
    auto served = (*a)->certificate();
    ASSERT_TRUE(served);
    FILE* f = std::fopen(dir.file("encrypted.pem").c_str(), "wb");
    ASSERT_TRUE(f);
    char pass[] = "secret";
    // With a null callback, OpenSSL takes the user-data argument as the pass phrase, so the key is
    // written AES-256-CBC encrypted without a prompt. A return of 1 means it was written.
    EXPECT_EQ(PEM_write_PrivateKey(f, (*served)->key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr, pass), 1);
    std::fclose(f);
  }
  auto encrypted = LoadKeyPairIdentity(dir.file("cert.pem"), dir.file("encrypted.pem"));
  ASSERT_FALSE(encrypted);
  // An encrypted key is reported exactly like a file with no PEM data, so no pass phrase is ever
  // asked for.
  EXPECT_EQ(encrypted.error().message(), "tlsid: load key pair: tls: failed to find any PEM data in key input");
}

// The pin of the leaf certificate's DER matches the identity pin. Half of the DER fails with the
// "parse peer certificate" prefix; the parser's own text after that prefix is not checked.
TEST(Pins, FromDER) {
  TempDir dir;
  auto id = LoadOrCreateIdentity(dir.str(), {});
  ASSERT_TRUE(id);
  auto served = (*id)->certificate();
  ASSERT_TRUE(served);
  unsigned char* raw = nullptr;
  // With *raw null, i2d_X509 allocates the output buffer and returns its length, and the buffer is
  // released with OPENSSL_free once it has been copied.
  int n = i2d_X509((*served)->chain[0], &raw);
  ASSERT_GT(n, 0);
  std::string der(reinterpret_cast<const char*>(raw), static_cast<size_t>(n));
  OPENSSL_free(raw);
  auto pin = PinFromDER(der);
  ASSERT_TRUE(pin);
  EXPECT_TRUE(pin->Equal((*id)->pin()));
  auto bad = PinFromDER(der.substr(0, der.size() / 2));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "tlsid: parse peer certificate: "));
}

// Drives both ends of a handshake over an in-memory pair of BIOs.
bool Handshake(SSL* client, SSL* server) {
  // Each pass lets both ends move what the BIO pair holds. The loop stops with success when both
  // ends return 1 and with failure on any error other than a want-read or want-write. The cap of
  // 64 passes turns a stalled handshake into a failure instead of an endless loop.
  for (int i = 0; i < 64; ++i) {
    int c = SSL_do_handshake(client);
    int s = SSL_do_handshake(server);
    if (c == 1 && s == 1) return true;
    int ce = SSL_get_error(client, c), se = SSL_get_error(server, s);
    // An end that has already finished counts as waiting, so the other end can still complete.
    bool waiting = (c == 1 || ce == SSL_ERROR_WANT_READ || ce == SSL_ERROR_WANT_WRITE) &&
                   (s == 1 || se == SSL_ERROR_WANT_READ || se == SSL_ERROR_WANT_WRITE);
    if (!waiting) return false;
  }
  return false;
}

// One server context is built up front and used for two fresh connections. Between them RenewAt
// replaces the served certificate, and the second handshake still presents the identity's pin.
// After each renewal, the open connection still holds a certificate and private key that match.
TEST(Identity, ServerContextServesTheIdentityAcrossRenewals) {
  TempDir dir;
  auto id = LoadOrCreateIdentity(dir.str(), {});
  ASSERT_TRUE(id);
  auto serverCtx = (*id)->NewServerContext();
  ASSERT_TRUE(serverCtx);
  // The smart pointer takes ownership of the context the identity returned.
  ossl::SslCtxPtr sctx(*serverCtx);
  ossl::SslCtxPtr cctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(cctx);
  for (int round = 0; round < 2; ++round) {
    ossl::SslPtr client(SSL_new(cctx.get())), server(SSL_new(sctx.get()));
    ASSERT_TRUE(client && server);
    BIO* cb = nullptr;
    BIO* sb = nullptr;
    // Zero sizes select the default buffer size. Bytes written to one BIO of the pair are read
    // from the other.
    ASSERT_EQ(BIO_new_bio_pair(&cb, 0, &sb, 0), 1);
    // One BIO as both read and write side: each SSL takes the one reference.
    SSL_set_bio(client.get(), cb, cb);
    SSL_set_bio(server.get(), sb, sb);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    ASSERT_TRUE(Handshake(client.get(), server.get())) << "round " << round;
    // The get0 form adds no reference, so nothing here frees the peer certificate.
    X509* peer = SSL_get0_peer_certificate(client.get());
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(PinFromCertificate(peer).Equal((*id)->pin()));
    // A renewal drops the chain that was served; the open connection keeps
    // its own references to the certificate and key.
    ASSERT_TRUE((*id)->RenewAt(Time::Now()));
    X509* own = SSL_get_certificate(server.get());
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(PinFromCertificate(own).Equal((*id)->pin()));
    // X509_check_private_key returns 1 only when the key matches the certificate's public key.
    EXPECT_EQ(X509_check_private_key(own, SSL_get_privatekey(server.get())), 1);
  }
}

}  // namespace
}  // namespace korvel::tlsid
