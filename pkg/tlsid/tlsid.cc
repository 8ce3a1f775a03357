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
const Sentinel ErrNotExist("file does not exist");

namespace {

const Sentinel ErrDirRequired("tlsid: identity directory is required");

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

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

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

std::string SPKIDer(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(k, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Pin pinOfKey(EVP_PKEY* k) { return PinFromSPKI(SPKIDer(k)); }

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
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &der, &len);
  BIO_free(bio);
  ERR_clear_error();
  std::string type = ok ? name : "";
  std::string body = ok ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)) : "";
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!ok || type != "PRIVATE KEY") return Fail(fmt::format("tlsid: {} is not a PEM private key", path));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(body.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(body.size()));
  EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key)
    return Fail(fmt::format("tlsid: parse {}: x509: failed to parse PKCS #8 private key: {}", path, OpenSSLError()));
  KeyPtr k(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
    return Fail(fmt::format("tlsid: {} holds a {}, want an ECDSA key", path, KeyKind(key)));
  return k;
}

// Writes bytes to path through path.tmp (exclusive, 0600), then renames and
// syncs the folder, so a crash leaves the old key or the new one whole.
Status InstallFile(const std::string& path, const std::string& bytes) {
  auto st = WriteFileAtomic(path, bytes, {.mode = 0600, .fixedTemporary = true});
  if (st) return {};
  using Stage = AtomicWriteError::Stage;
  const auto& e = st.error();
  std::string cause = e.errnum ? ErrnoText(e.errnum) : e.cause.message();
  const std::string& tmp = e.temporary;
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
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (!raw) return Fail("tlsid: generate key: " + OpenSSLError());
  KeyPtr key(raw);
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PKCS8PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    return Fail("tlsid: marshal key: " + OpenSSLError());
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  if (auto st = InstallFile(path, pem); !st) return Fail(st.error());
  return key;
}

Status copyKeyFile(const std::string& src, const std::string& dst) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return Fail(fmt::format("tlsid: open {}: open {}: {}", src, src, ErrnoText(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("tlsid: copy {}: read error", src));
  return InstallFile(dst, ss.str());
}

std::string ToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

Time AsnToTime(const ASN1_TIME* t) {
  struct tm tmv {};
  if (ASN1_TIME_to_tm(t, &tmv) != 1) return Time();
  int64_t days =
      DaysFromCivil(tmv.tm_year + 1900, static_cast<unsigned>(tmv.tm_mon + 1), static_cast<unsigned>(tmv.tm_mday));
  return Time::FromUnix(days * 86400 + tmv.tm_hour * 3600 + tmv.tm_min * 60 + tmv.tm_sec);
}

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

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
std::string Pin::Short() const { return String().substr(0, 7 + 12) + "..."; }
bool Pin::Equal(const Pin& o) const {
  return ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(bytes.data()), 32),
                           std::string_view(reinterpret_cast<const char*>(o.bytes.data()), 32));
}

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

Pin PinFromSPKI(std::string_view spkiDer) {
  Pin p;
  std::string d = Sha256(spkiDer);
  std::memcpy(p.bytes.data(), d.data(), 32);
  return p;
}

Pin PinFromCertificate(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  return PinFromSPKI(s);
}

Result<Pin> PinFromDER(std::string_view certDer) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(certDer.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
  if (!cert) return Fail("tlsid: parse peer certificate: " + OpenSSLError());
  Pin pin = PinFromCertificate(cert);
  X509_free(cert);
  return pin;
}

// ---------------------------------------------------------------------------
// Identity

Served::~Served() {
  for (X509* c : chain) X509_free(c);
  EVP_PKEY_free(key);
}

Identity::~Identity() { EVP_PKEY_free(key_); }

Time Identity::NotAfter() const {
  std::shared_lock lock(mu_);
  return notAfter_;
}

Status Identity::RenewAt(Time now) { return renew(now); }

Status Identity::renew(Time now) {
  BIGNUM* bn = BN_new();
  if (!bn || BN_rand(bn, 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    BN_free(bn);
    return Fail("tlsid: serial number: " + OpenSSLError());
  }
  X509* cert = X509_new();
  auto fail = [&](const char* what) {
    X509_free(cert);
    BN_free(bn);
    return Fail(fmt::format("tlsid: {}: {}", what, OpenSSLError()));
  };
  X509_set_version(cert, 2);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("korvel-server"), -1, -1,
                             0);
  X509_set_subject_name(cert, name);
  X509_set_issuer_name(cert, name);
  X509_NAME_free(name);
  Time notBefore = now.Add(std::chrono::hours(-1));
  Time notAfter = now.Add(std::chrono::hours(24 * 365));
  ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(notBefore.Unix()));
  ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(notAfter.Unix()));
  X509_set_pubkey(cert, key_);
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
  if (!AddExt(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExt(cert, NID_ext_key_usage, "serverAuth") || !AddExt(cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert, NID_subject_alt_name, san.c_str()))
    return fail("create certificate");
  if (X509_sign(cert, key_, EVP_sha256()) <= 0) return fail("create certificate");
  BN_free(bn);
  // Parse our own DER back so a malformed certificate is caught here, not at
  // a client.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  X509_free(cert);
  const unsigned char* p = der;
  X509* parsed = n > 0 ? d2i_X509(nullptr, &p, n) : nullptr;
  OPENSSL_free(der);
  if (!parsed) return Fail("tlsid: parse own certificate: " + OpenSSLError());
  auto served = std::make_shared<Served>();
  served->chain.push_back(parsed);
  EVP_PKEY_up_ref(key_);
  served->key = key_;
  served->chainPEM = ToPEM(parsed);
  served->keyPEM = KeyPEM(key_);
  Time end = AsnToTime(X509_get0_notAfter(parsed));
  std::unique_lock lock(mu_);
  current_ = std::move(served);
  notAfter_ = end;
  return {};
}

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
int CertCallback(SSL* ssl, void* arg) {
  auto* id = static_cast<Identity*>(arg);
  auto served = id->certificate();
  if (!served || (*served)->chain.empty()) return 0;
  const Served& s = **served;
  if (SSL_use_certificate(ssl, s.chain[0]) != 1 || SSL_use_PrivateKey(ssl, s.key) != 1) return 0;
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < s.chain.size(); ++i) SSL_add1_chain_cert(ssl, s.chain[i]);
  return 1;
}
}  // namespace

Result<SSL_CTX*> Identity::NewServerContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail("tlsid: TLS context: " + OpenSSLError());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cert_cb(ctx, CertCallback, this);
  return ctx;
}

Result<std::shared_ptr<Identity>> LoadOrCreateIdentity(const std::string& dir, const std::vector<std::string>& hosts) {
  if (dir.empty()) return Fail(ErrDirRequired);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("tlsid: create identity directory: mkdir {}: {}", dir, ec.message()));
  if (fs::path(dir).lexically_normal() != "." && fs::path(dir).lexically_normal() != "./") {
    if (::chmod(dir.c_str(), 0700) != 0)
      return Fail(fmt::format("tlsid: restrict identity directory: chmod {}: {}", dir, ErrnoText(errno)));
  }
  std::string path = Join(dir, kCurrentFile);
  auto key = loadKey(path);
  if (!key) {
    if (!key.error().Is(ErrNotExist)) return Fail(key.error());
    key = createKey(path);
    if (!key) return Fail(key.error());
  }
  auto id = std::shared_ptr<Identity>(new Identity());
  id->key_ = key->release();
  id->pin_ = pinOfKey(id->key_);
  id->path_ = path;
  id->hosts_ = hosts;
  if (auto st = id->renew(Time::Now()); !st) return Fail(st.error());
  return id;
}

Result<std::shared_ptr<Identity>> LoadKeyPairIdentity(const std::string& certFile, const std::string& keyFile) {
  auto loadErr = [](std::string why) { return Fail("tlsid: load key pair: " + why); };
  FILE* cf = std::fopen(certFile.c_str(), "rb");
  if (!cf) return loadErr(fmt::format("open {}: {}", certFile, ErrnoText(errno)));
  auto served = std::make_shared<Served>();
  while (X509* c = PEM_read_X509(cf, nullptr, nullptr, nullptr)) served->chain.push_back(c);
  std::fclose(cf);
  ERR_clear_error();
  FILE* kf = std::fopen(keyFile.c_str(), "rb");
  if (!kf) return loadErr(fmt::format("open {}: {}", keyFile, ErrnoText(errno)));
  EVP_PKEY* key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
  std::fclose(kf);
  if (served->chain.empty()) {
    EVP_PKEY_free(key);
    return Fail(fmt::format("tlsid: {} contains no certificate", certFile));
  }
  if (!key) return loadErr("tls: failed to find any PEM data in key input");
  served->key = key;
  if (X509_check_private_key(served->chain[0], key) != 1) {
    ERR_clear_error();
    return loadErr("tls: private key does not match public key");
  }
  for (X509* c : served->chain) served->chainPEM += ToPEM(c);
  served->keyPEM = KeyPEM(key);
  auto id = std::shared_ptr<Identity>(new Identity());
  id->pin_ = PinFromCertificate(served->chain[0]);
  id->path_ = keyFile;
  id->notAfter_ = AsnToTime(X509_get0_notAfter(served->chain[0]));
  id->current_ = std::move(served);
  return id;
}

// ---------------------------------------------------------------------------
// Offline rotation

Result<IdentityReport> InspectIdentityDir(const std::string& dir) {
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
  if (::lstat(next.c_str(), &st) == 0) return Fail(Error::Sentinelf(ErrNextExists, next));
  if (errno != ENOENT) return Fail(fmt::format("tlsid: inspect {}: lstat {}: {}", next, next, ErrnoText(errno)));
  auto key = createKey(next);
  if (!key) return Fail(key.error());
  return pinOfKey(key->get());
}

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
  if (::rename(nextPath.c_str(), curPath.c_str()) != 0)
    return Fail(fmt::format("tlsid: promote {}: rename {} {}: {}", nextPath, nextPath, curPath, ErrnoText(errno)));
  // The promotion is reported done only once the rename is on disk.
  if (auto st = SyncParentDir(curPath); !st) return Fail(Error::Wrap("tlsid: promote " + nextPath, st.error()));
  return std::make_pair(nextPin, curPin);
}

}  // namespace korvel::tlsid
