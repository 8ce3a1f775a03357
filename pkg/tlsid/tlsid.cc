/*
 * Keeps the control plane's TLS identity: a P-256 key file in a directory, a self-signed
 * certificate built in memory from it, and the pin clients check. LoadOrCreateIdentity makes the
 * directory private, loads or creates the key and calls renew once. certificate() renews when 30
 * days or fewer remain, and CertCallback, installed by NewServerContext, calls it at each
 * handshake. LoadKeyPairIdentity serves an operator's PEM pair with no key_, so that pair is never
 * renewed. The rotation functions touch only the key files: prepare writes next, and promote
 * copies current to previous and renames next over current.
 */
#include "pkg/tlsid/tlsid.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "pkg/base/crypto.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace korvel::tlsid {

namespace fs = std::filesystem;

const Sentinel ErrMalformedPin("tlsid: malformed pin");
const Sentinel ErrNoCurrentKey("tlsid: no control-tls.key in the identity directory");
const Sentinel ErrNextExists("tlsid: a next key is already prepared");
const Sentinel ErrNoNextKey("tlsid: no next key to promote");
const Sentinel ErrPreviousDiffers("tlsid: previous-control-tls.key holds a different key; move it off-host first");
// SysError tags every ENOENT with this, which lets callers tell a missing key file from one that
// cannot be used.
const Sentinel ErrNotExist("file does not exist");

namespace {

const Sentinel ErrDirRequired("tlsid: identity directory is required");

// Reports only the oldest queued error, then empties the queue so later calls see no stale
// entries.
std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

Error SysError(const std::string& op, const std::string& path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path, ErrnoText(err));
  if (err == ENOENT) return Error::Tagged(ErrNotExist, msg);
  return Error(msg);
}

std::string Join(const std::string& dir, const char* name) { return (fs::path(dir) / name).string(); }

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

using ossl::KeyPtr;

// The DER encoding an i2d_* function makes of obj; empty when it cannot.
template <class I2D, class T>
std::string DER(I2D i2d, T* obj) {
  // Given a null output pointer, i2d_* allocates the buffer itself. der owns it before the length
  // check, so it is freed on every path.
  unsigned char* raw = nullptr;
  int n = i2d(obj, &raw);
  ossl::Buffer<unsigned char> der(raw);
  if (n <= 0 || !der) return {};
  return std::string(reinterpret_cast<const char*>(der.get()), static_cast<size_t>(n));
}

std::string MemContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || !data) return {};
  return std::string(data, static_cast<size_t>(n));
}

// The kind of a key as operators know it from other tools.
std::string KeyKind(EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
      return "*rsa.PrivateKey";
    case EVP_PKEY_ED25519:
      return "ed25519.PrivateKey";
    case EVP_PKEY_X25519:
      return "*ecdh.PrivateKey";
    case EVP_PKEY_DSA:
      return "*dsa.PrivateKey";
    default:
      return fmt::format("key type {}", EVP_PKEY_get_base_id(k));
  }
}

Pin pinOfKey(EVP_PKEY* k) { return PinFromSPKI(DER(i2d_PUBKEY, k)); }

// lstat rejects symlinks and non-regular files. Any other mode is tightened to 0600 before
// reading. Only an unencrypted PEM block labelled PRIVATE KEY that holds an EC key is accepted.
Result<KeyPtr> loadKey(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  if (S_ISLNK(st.st_mode))
    return Fail(fmt::format("tlsid: {} must be a regular private key file, not a symlink", path));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("tlsid: {} must be a regular private key file", path));
  if ((st.st_mode & 07777) != 0600) {
    if (::chmod(path.c_str(), 0600) != 0)
      return Fail(Error::WithCause(fmt::format("tlsid: restrict {}: chmod {}: {}", path, path, ErrnoText(errno)),
                                   Error(ErrnoText(errno))));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(SysError("open", path, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawDer = nullptr;
  long len = 0;
  ossl::BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  int ok = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawDer, &len);
  ossl::Buffer<char> name(rawName), header(rawHeader);
  ossl::Buffer<unsigned char> der(rawDer);
  // A failed PEM read leaves errors queued. Clearing them keeps them out of a later OpenSSLError.
  ERR_clear_error();
  // Other labels, such as EC PRIVATE KEY or ENCRYPTED PRIVATE KEY, are refused even when the key
  // inside is valid.
  if (!ok || std::string_view(name.get()) != "PRIVATE KEY")
    return Fail(fmt::format("tlsid: {} is not a PEM private key", path));
  const unsigned char* p = der.get();
  ossl::Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
  KeyPtr key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  if (!key)
    return Fail(fmt::format("tlsid: parse {}: x509: failed to parse PKCS #8 private key: {}", path, OpenSSLError()));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC)
    return Fail(fmt::format("tlsid: {} holds a {}, want an ECDSA key", path, KeyKind(key.get())));
  return key;
}

// Writes bytes to path through path.tmp (exclusive, 0600), then renames and
// syncs the folder, so a crash leaves the old key or the new one whole.
Status InstallFile(const std::string& path, const std::string& bytes) {
  auto st = WriteFileAtomic(path, bytes, {.mode = 0600, .fixedTemporary = true});
  if (st) return {};
  using Stage = AtomicWriteError::Stage;
  const auto& e = st.error();
  // The errno text is used when set; otherwise the nested cause's message is.
  std::string cause = e.errnum ? ErrnoText(e.errnum) : e.cause.message();
  const std::string& tmp = e.temporary;
  // Each WriteFileAtomic stage becomes a message naming the temporary or the final path. Create
  // and restrict failures both read as an open error.
  switch (e.stage) {
    case Stage::kCreate:
    case Stage::kRestrict:
      return Fail(fmt::format("tlsid: create {}: open {}: {}", tmp, tmp, cause));
    case Stage::kWrite:
      return Fail(fmt::format("tlsid: write {}: {}", tmp, cause));
    case Stage::kSync:
      return Fail(fmt::format("tlsid: sync {}: {}", tmp, cause));
    case Stage::kClose:
      return Fail(fmt::format("tlsid: close {}: {}", tmp, cause));
    case Stage::kRename:
      return Fail(fmt::format("tlsid: install {}: rename {} {}: {}", path, tmp, path, cause));
    case Stage::kSyncFolder:
      return Fail(fmt::format("tlsid: install {}: {}", path, cause));
  }
  return Fail(fmt::format("tlsid: install {}: {}", path, cause));
}

Result<KeyPtr> createKey(const std::string& path) {
  // The new key is on disk before it is returned, so on success the key in memory always has a
  // file behind it.
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail("tlsid: generate key: " + OpenSSLError());
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail("tlsid: marshal key: " + OpenSSLError());
  if (auto st = InstallFile(path, MemContents(bio.get())); !st) return Fail(st.error());
  return key;
}

// Copies the key bytes unchanged through InstallFile, so the copy gets the same exclusive 0600
// atomic write as a new key.
Status copyKeyFile(const std::string& src, const std::string& dst) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return Fail(fmt::format("tlsid: open {}: open {}: {}", src, src, ErrnoText(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("tlsid: copy {}: read error", src));
  return InstallFile(dst, ss.str());
}

std::string ToPEM(X509* cert) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return MemContents(bio.get());
}

std::string KeyPEM(EVP_PKEY* key) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return MemContents(bio.get());
}

// ASN1_TIME_to_tm yields UTC fields. Counting days with DaysFromCivil and adding the time of day
// gives Unix seconds without the local time zone; 1970-01-02 01:00:00 gives 86400 + 3600 = 90000.
// An unparseable time yields a default Time.
Time AsnToTime(const ASN1_TIME* t) {
  struct tm tmv {};
  if (ASN1_TIME_to_tm(t, &tmv) != 1) return Time();
  int64_t days =
      DaysFromCivil(tmv.tm_year + 1900, static_cast<unsigned>(tmv.tm_mon + 1), static_cast<unsigned>(tmv.tm_mday));
  return Time::FromUnix(days * 86400 + tmv.tm_hour * 3600 + tmv.tm_min * 60 + tmv.tm_sec);
}

// Builds one extension from its config string, with cert as both issuer and subject (the
// self-signed case). Returns false when the string does not parse or the extension cannot be
// added.
bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ossl::ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy: ext stays ours to free.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Anything inet_pton reads as IPv4 or IPv6 goes into the IP entries of the SAN; everything else
// becomes a DNS entry.
bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pins

std::string Pin::String() const {
  return "sha256:" + HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Keeps the 7-character "sha256:" prefix plus 12 hex digits (6 bytes of the hash), then an
// ellipsis.
std::string Pin::Short() const { return String().substr(0, 7 + 12) + "..."; }
bool Pin::Equal(const Pin& o) const {
  return ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(bytes.data()), 32),
                           std::string_view(reinterpret_cast<const char*>(o.bytes.data()), 32));
}

// Trims whitespace, then requires the "sha256:" prefix and exactly 64 characters after it that
// HexDecode accepts. Each failure wraps ErrMalformedPin with its reason.
Result<Pin> ParsePin(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.empty()) return Fail(Error::Sentinelf(ErrMalformedPin, "empty"));
  const std::string prefix = "sha256:";
  if (!HasPrefix(t, prefix))
    return Fail(Error::Sentinelf(ErrMalformedPin, fmt::format("{} is missing the {} prefix", Quote(t), Quote(prefix))));
  std::string hex = t.substr(prefix.size());
  if (hex.size() != 64)
    return Fail(Error::Sentinelf(
        ErrMalformedPin, fmt::format("expected 64 hex characters after {}, got {}", Quote(prefix), hex.size())));
  auto raw = HexDecode(hex);
  if (!raw) {
    size_t bad = hex.find_first_not_of("0123456789abcdefABCDEF");
    return Fail(Error::Sentinelf(ErrMalformedPin, fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'",
                                                              static_cast<unsigned char>(hex[bad]), hex[bad])));
  }
  Pin p;
  std::memcpy(p.bytes.data(), raw->data(), 32);
  return p;
}

// Splits every argument on commas, trims each piece, and drops empty pieces and exact duplicates
// while keeping first-seen order: {"a, b", "b,,c"} gives {"a", "b", "c"}. Pieces are not parsed
// here.
std::vector<std::string> SplitPins(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    for (auto& piece : Split(t, ",")) {
      std::string p = TrimSpace(piece);
      if (p.empty()) continue;
      bool seen = false;
      for (const auto& o : out) seen = seen || o == p;
      if (!seen) out.push_back(p);
    }
  }
  return out;
}

// i2d_PUBKEY and i2d_X509_PUBKEY both yield the DER SubjectPublicKeyInfo. A pin taken from the key
// file therefore equals one taken from a certificate carrying that key.
Pin PinFromSPKI(std::string_view spkiDer) {
  Pin p;
  std::string d = Sha256(spkiDer);
  std::memcpy(p.bytes.data(), d.data(), 32);
  return p;
}

Pin PinFromCertificate(X509* cert) { return PinFromSPKI(DER(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(cert))); }

Result<Pin> PinFromDER(std::string_view certDer) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(certDer.data());
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
  if (!cert) return Fail("tlsid: parse peer certificate: " + OpenSSLError());
  return PinFromCertificate(cert.get());
}

// ---------------------------------------------------------------------------
// Identity

Time Identity::NotAfter() const {
  std::shared_lock lock(mu_);
  return notAfter_;
}

Status Identity::RenewAt(Time now) { return renew(now); }

// Builds a new self-signed certificate from key_ and publishes it, with its PEM forms, as a fresh
// Served. Holders of the old Served keep it alive. Validity starts an hour before now and runs 365
// days.
Status Identity::renew(Time now) {
  auto fail = [](const char* what) { return Fail(fmt::format("tlsid: {}: {}", what, OpenSSLError())); };
  ossl::BignumPtr serial(BN_new());
  // 128 random bits. BN_RAND_TOP_ANY lets the top bit be zero, so the serial may be shorter.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
    return Fail("tlsid: serial number: " + OpenSSLError());
  ossl::X509Ptr cert(X509_new());
  ossl::NamePtr name(X509_NAME_new());
  if (!cert || !name) return fail("create certificate");
  X509_set_version(cert.get(), 2);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("korvel-server"),
                             -1, -1, 0);
  // The name, like the extensions below, is copied into the certificate.
  X509_set_subject_name(cert.get(), name.get());
  X509_set_issuer_name(cert.get(), name.get());
  Time notBefore = now.Add(std::chrono::hours(-1));
  Time notAfter = now.Add(std::chrono::hours(24 * 365));
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(notBefore.Unix()));
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(notAfter.Unix()));
  // X509_set_pubkey takes a reference of its own; key_ is still ours alone.
  X509_set_pubkey(cert.get(), key_.get());
  std::vector<std::string> dns, ips;
  for (const auto& h : hosts_) {
    if (h.empty()) continue;
    (IsIP(h) ? ips : dns).push_back(h);
  }
  dns.push_back("localhost");
  ips.push_back("127.0.0.1");
  ips.push_back("::1");
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += ",IP:" + i;
  if (!AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExt(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert.get(), NID_subject_alt_name, san.c_str()))
    return fail("create certificate");
  if (X509_sign(cert.get(), key_.get(), EVP_sha256()) <= 0) return fail("create certificate");
  // Parse our own DER back so a malformed certificate is caught here, not at
  // a client.
  std::string der = DER(i2d_X509, cert.get());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::X509Ptr parsed(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!parsed) return Fail("tlsid: parse own certificate: " + OpenSSLError());
  auto served = std::make_shared<Served>();
  // Callers keep what was served after a renewal or after this identity is
  // gone, so it holds a reference to the key of its own.
  served->key = ossl::ShareKey(key_.get());
  if (!served->key) return fail("share key");
  served->chainPEM = ToPEM(parsed.get());
  served->keyPEM = KeyPEM(key_.get());
  // notAfter_ is read from the parsed certificate, so it matches exactly what clients receive.
  Time end = AsnToTime(X509_get0_notAfter(parsed.get()));
  served->chain.emplace_back(std::move(parsed));
  // Only the swap runs under the exclusive lock; the building above is unlocked, so readers wait
  // only briefly.
  std::unique_lock lock(mu_);
  current_ = std::move(served);
  notAfter_ = end;
  return {};
}

// Under a shared lock, returns current_ as it stands when there is no key_ to renew with or more
// than 30 days remain. Otherwise it renews with no lock held and rereads current_.
Result<std::shared_ptr<const Served>> Identity::certificate() {
  {
    std::shared_lock lock(mu_);
    if (!key_ || notAfter_.Sub(Time::Now()) > std::chrono::hours(24 * 30)) return current_;
  }
  if (auto st = renew(Time::Now()); !st) return Fail(st.error());
  std::shared_lock lock(mu_);
  return current_;
}

namespace {
// Runs at each handshake with the Identity given to SSL_CTX_set_cert_cb. Returning 0 fails the
// handshake when no certificate can be obtained or installed.
int CertCallback(SSL* ssl, void* arg) {
  auto* id = static_cast<Identity*>(arg);
  auto served = id->certificate();
  if (!served || (*served)->chain.empty()) return 0;
  const Served& s = **served;
  // SSL_use_* and SSL_add1_* take references of their own: the connection
  // keeps its certificate when a renewal drops `served`.
  if (SSL_use_certificate(ssl, s.chain[0].get()) != 1 || SSL_use_PrivateKey(ssl, s.key.get()) != 1) return 0;
  // Drops any chain already on the connection, then adds every certificate after the leaf. A
  // self-managed identity holds only the leaf, so nothing is added.
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < s.chain.size(); ++i) SSL_add1_chain_cert(ssl, s.chain[i].get());
  return 1;
}
}  // namespace

Result<SSL_CTX*> Identity::NewServerContext() {
  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail("tlsid: TLS context: " + OpenSSLError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_cert_cb(ctx.get(), CertCallback, this);
  return ctx.release();
}

Result<std::shared_ptr<Identity>> LoadOrCreateIdentity(const std::string& dir, const std::vector<std::string>& hosts) {
  if (dir.empty()) return Fail(ErrDirRequired);
  // Each missing component is made 0700 as it is created, so no directory
  // on the way to the key is ever open to others, not even for a moment.
  std::vector<fs::path> missing;
  // Walks up from the normalized dir until a path exists, collecting the missing ones, then
  // creates them top-down. For "a/b/c" with only "a" present, missing is {a/b/c, a/b} and mkdir
  // runs on a/b, then a/b/c.
  for (fs::path p = fs::path(dir).lexically_normal(); !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    // Stops at the first existing path, or at the root, whose parent is itself.
    if (fs::exists(p, ec) || p == p.parent_path()) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(fmt::format("tlsid: create identity directory: mkdir {}: {}", it->string(), ErrnoText(errno)));
  }
  // An existing directory is forced to 0700 as well, except the current directory given as ".".
  if (fs::path(dir).lexically_normal() != "." && fs::path(dir).lexically_normal() != "./") {
    if (::chmod(dir.c_str(), 0700) != 0)
      return Fail(fmt::format("tlsid: restrict identity directory: chmod {}: {}", dir, ErrnoText(errno)));
  }
  std::string path = Join(dir, kCurrentFile);
  auto key = loadKey(path);
  // Only a missing file leads to a new key. An unreadable, symlinked or non-EC file is an error,
  // so an existing key is not replaced.
  if (!key) {
    if (!key.error().Is(ErrNotExist)) return Fail(key.error());
    key = createKey(path);
    if (!key) return Fail(key.error());
  }
  auto id = std::shared_ptr<Identity>(new Identity());
  id->key_ = std::move(*key);
  id->pin_ = pinOfKey(id->key_.get());
  id->path_ = path;
  id->hosts_ = hosts;
  // The first certificate is made before the identity is returned, so callers receive it with
  // current_ already set.
  if (auto st = id->renew(Time::Now()); !st) return Fail(st.error());
  return id;
}

// Reads PEM certificates from certFile in order until a read fails, then one private key from
// keyFile, and requires the first certificate to match that key. key_ stays empty, so
// certificate() serves this pair unchanged and notAfter_ comes from the first certificate only.
Result<std::shared_ptr<Identity>> LoadKeyPairIdentity(const std::string& certFile, const std::string& keyFile) {
  auto loadErr = [](std::string why) { return Fail("tlsid: load key pair: " + why); };
  auto served = std::make_shared<Served>();
  {
    FilePtr cf(std::fopen(certFile.c_str(), "rb"));
    if (!cf) return loadErr(fmt::format("open {}: {}", certFile, ErrnoText(errno)));
    while (ossl::X509Ptr c{PEM_read_X509(cf.get(), nullptr, nullptr, nullptr)})
      served->chain.emplace_back(std::move(c));
  }
  // Reading until failure leaves a queued error. Clearing it keeps it out of later messages.
  ERR_clear_error();
  {
    FilePtr kf(std::fopen(keyFile.c_str(), "rb"));
    if (!kf) return loadErr(fmt::format("open {}: {}", keyFile, ErrnoText(errno)));
    // No pass phrase is ever asked for: without a callback OpenSSL would
    // prompt on the terminal and stop start-up there for an encrypted key.
    auto noPassphrase = [](char*, int, int, void*) { return 0; };
    served->key.reset(PEM_read_PrivateKey(kf.get(), nullptr, noPassphrase, nullptr));
  }
  if (served->chain.empty()) return Fail(fmt::format("tlsid: {} contains no certificate", certFile));
  if (!served->key) return loadErr("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(served->chain[0].get(), served->key.get()) != 1) {
    ERR_clear_error();
    return loadErr("tls: private key does not match public key");
  }
  for (const auto& c : served->chain) served->chainPEM += ToPEM(c.get());
  served->keyPEM = KeyPEM(served->key.get());
  auto id = std::shared_ptr<Identity>(new Identity());
  id->pin_ = PinFromCertificate(served->chain[0].get());
  id->path_ = keyFile;
  id->notAfter_ = AsnToTime(X509_get0_notAfter(served->chain[0].get()));
  id->current_ = std::move(served);
  return id;
}

// ---------------------------------------------------------------------------
// Offline rotation

Result<IdentityReport> InspectIdentityDir(const std::string& dir) {
  // Fills the slot of each key file that loads. A missing file leaves its slot empty, and any
  // other load failure fails the whole report. Loading can chmod files to 0600.
  if (dir.empty()) return Fail(ErrDirRequired);
  IdentityReport r;
  std::optional<Pin>* slots[] = {&r.Current, &r.Next, &r.Previous};
  const char* names[] = {kCurrentFile, kNextFile, kPreviousFile};
  for (int i = 0; i < 3; ++i) {
    auto k = loadKey(Join(dir, names[i]));
    if (k) {
      *slots[i] = pinOfKey(k->get());
    } else if (!k.error().Is(ErrNotExist)) {
      return Fail(k.error());
    }
  }
  return r;
}

Result<Pin> PrepareNextIdentity(const std::string& dir) {
  if (dir.empty()) return Fail(ErrDirRequired);
  auto cur = loadKey(Join(dir, kCurrentFile));
  if (!cur) {
    if (cur.error().Is(ErrNotExist)) return Fail(Error::Sentinelf(ErrNoCurrentKey, dir));
    return Fail(cur.error());
  }
  std::string next = Join(dir, kNextFile);
  struct stat st {};
  // lstat counts any entry at the next path, including a symlink, as already prepared. Any error
  // other than ENOENT also stops before anything is written.
  if (::lstat(next.c_str(), &st) == 0) return Fail(Error::Sentinelf(ErrNextExists, next));
  if (errno != ENOENT) return Fail(fmt::format("tlsid: inspect {}: lstat {}: {}", next, next, ErrnoText(errno)));
  auto key = createKey(next);
  if (!key) return Fail(key.error());
  return pinOfKey(key->get());
}

// Loads next and current, refuses when they hold the same key, and makes sure previous holds the
// current key (copying it when absent) before renaming next over current. If previous already
// holds the current key, it is kept and the promotion proceeds.
Result<std::pair<Pin, Pin>> PromoteNextIdentity(const std::string& dir) {
  if (dir.empty()) return Fail(ErrDirRequired);
  std::string nextPath = Join(dir, kNextFile), curPath = Join(dir, kCurrentFile), prevPath = Join(dir, kPreviousFile);
  auto next = loadKey(nextPath);
  if (!next) {
    if (next.error().Is(ErrNotExist))
      return Fail(Error::Tagged(ErrNoNextKey, std::string(ErrNoNextKey.text) + ": run prepare-next first"));
    return Fail(next.error());
  }
  auto cur = loadKey(curPath);
  if (!cur) {
    if (cur.error().Is(ErrNotExist)) return Fail(Error::Sentinelf(ErrNoCurrentKey, dir));
    return Fail(cur.error());
  }
  Pin nextPin = pinOfKey(next->get()), curPin = pinOfKey(cur->get());
  if (nextPin.Equal(curPin))
    return Fail(fmt::format("tlsid: {} holds the same key as {}; nothing to rotate to", kNextFile, kCurrentFile));
  auto prev = loadKey(prevPath);
  if (!prev) {
    if (!prev.error().Is(ErrNotExist)) return Fail(prev.error());
    if (auto st = copyKeyFile(curPath, prevPath); !st) return Fail(st.error());
  } else if (!pinOfKey(prev->get()).Equal(curPin)) {
    return Fail(Error::Sentinelf(ErrPreviousDiffers, prevPath));
  }
  // rename replaces the current file in one step, so a crash leaves either the old key or the new
  // one there. Afterwards the next file no longer exists.
  if (::rename(nextPath.c_str(), curPath.c_str()) != 0)
    return Fail(fmt::format("tlsid: promote {}: rename {} {}: {}", nextPath, nextPath, curPath, ErrnoText(errno)));
  // The promotion is reported done only once the rename is on disk.
  if (auto st = SyncParentDir(curPath); !st) return Fail(Error::Wrap("tlsid: promote " + nextPath, st.error()));
  return std::make_pair(nextPin, curPin);
}

}  // namespace korvel::tlsid
