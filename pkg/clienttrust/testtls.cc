/*
 * Builds the fixtures that client-trust tests run against: P-256 keys, X.509 certificates signed
 * by themselves or by a given issuer, temporary files holding PEM text, and a loopback TLS server.
 * Keys and certificates hold their OpenSSL objects through shared_ptr with the library's free
 * function, so copies share one object. The server's constructor loads the chain and key into one
 * SSL_CTX, binds a kernel-chosen port and starts an accept thread. Each accepted socket gets its
 * own thread that completes the handshake, runs the handler and closes the socket. The HTTP
 * helpers read one request from an SSL stream and format a response for a handler to write back.
 */
#include "pkg/clienttrust/testtls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "pkg/base/strings.h"

namespace korvel::testtls {

namespace {

// Test set-up failures are programming or environment faults: stop loudly.
[[noreturn]] void Die(const std::string& what) {
  char buf[256] = "";
  // Appends the oldest queued OpenSSL error text to the step's name, so a set-up failure names
  // both the step and the library's reason.
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("testtls: " + what + ": " + buf);
}

std::string MemText(BIO* bio) {
  char* data = nullptr;
  // The pointer BIO_get_mem_data returns belongs to the BIO, so the text is copied out before the
  // caller frees it.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer supplies the key identifier that "keyid:always" reads, and the subject is what
  // "hash" is taken over; for a self-signed certificate both are the same X509.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext || X509_add_ext(cert, ext, -1) != 1) Die("extension " + value);
  // X509_add_ext stores its own copy, so the local extension is freed after adding.
  X509_EXTENSION_free(ext);
}

}  // namespace

Key Key::NewEC() {
  Key k;
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (!raw) Die("generate key");
  k.k_ = std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free);
  return k;
}

std::string Key::PEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // Unencrypted PKCS #8: no cipher and no passphrase.
  PEM_write_bio_PKCS8PrivateKey(bio, k_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::string out = MemText(bio);
  BIO_free(bio);
  return out;
}

tlsid::Pin Key::Pin() const {
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_PUBKEY allocates the DER SubjectPublicKeyInfo; the pin is
  // computed over exactly those bytes.
  int n = i2d_PUBKEY(k_.get(), &der);
  std::string spki(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return tlsid::PinFromSPKI(spki);
}

Cert Cert::Make(const CertSpec& spec, const Key& subject, const Cert* issuer, const Key* issuerKey) {
  X509* x = X509_new();
  // Version value 2 means X.509 v3, which the extensions added below need.
  X509_set_version(x, 2);
  BIGNUM* serial = BN_new();
  // A random serial of up to 64 bits, so two certificates made in one test differ even with the
  // same name and issuer.
  BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
  BN_free(serial);
  // Validity is an offset from now: with the defaults notBefore is 3600 s back and notAfter 86400
  // s ahead, so a verifier whose clock runs up to an hour behind still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(spec.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(spec.notAfter.count()));
  X509_set_pubkey(x, subject.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.commonName.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate names itself as issuer and its extensions are built against
  // itself.
  X509* signer = issuer ? issuer->get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  AddExt(x, signer, NID_basic_constraints, spec.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(x, signer, NID_key_usage,
         spec.isCA ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature,keyEncipherment");
  AddExt(x, signer, NID_subject_key_identifier, "hash");
  // Only an issued certificate gets an authority key identifier; "keyid:always" makes AddExt fail
  // through Die when the issuer has no subject key identifier.
  if (issuer) AddExt(x, signer, NID_authority_key_identifier, "keyid:always");
  // Leaf certificates are limited to server authentication; CA certificates carry no extended key
  // usage.
  if (!spec.isCA) AddExt(x, signer, NID_ext_key_usage, "serverAuth");
  std::vector<std::string> sans;
  for (const auto& d : spec.dnsNames) sans.push_back("DNS:" + d);
  for (const auto& ip : spec.ipAddresses) sans.push_back("IP:" + ip);
  if (!sans.empty()) AddExt(x, signer, NID_subject_alt_name, Join(sans, ","));
  // The signing key follows issuerKey alone: when it is null the subject's own key signs.
  const Key& signingKey = issuerKey ? *issuerKey : subject;
  if (X509_sign(x, signingKey.get(), EVP_sha256()) == 0) Die("sign certificate");
  Cert c;
  c.c_ = std::shared_ptr<X509>(x, X509_free);
  return c;
}

std::string Cert::PEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c_.get());
  std::string out = MemText(bio);
  BIO_free(bio);
  return out;
}

std::string Cert::DER() const {
  unsigned char* der = nullptr;
  int n = i2d_X509(c_.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

TempFile::TempFile(const std::string& contents, const std::string& suffix) {
  // mkstemps replaces the six X's before the suffix; its second argument is how many trailing
  // characters to leave, e.g. 4 for ".pem".
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-test-XXXXXX").string() + suffix;
  int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("testtls: mkstemps: " + ErrnoText(errno));
  path_ = tmpl;
  size_t off = 0;
  // write may take only part of the buffer, so it loops until every byte is out; a zero or
  // negative return stops with an error.
  while (off < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n <= 0) throw std::runtime_error("testtls: write " + path_);
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// A failed unlink, e.g. on a file already removed, is ignored.
TempFile::~TempFile() { ::unlink(path_.c_str()); }

// SSL_write may report a partial count, so the view is advanced by what was written; the first
// non-positive return, e.g. from a closed peer, gives false.
bool WriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the blank line ending the header block, parses the request line and headers, then
// reads until the body holds as many bytes as Content-Length names; a connection that ends first
// gives nullopt.
std::optional<HTTPRequest> ReadHTTPRequest(SSL* ssl) {
  std::string buf;
  char chunk[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
  HTTPRequest req;
  // Example: "GET /x HTTP/1.1\r\nHost: a\r\n\r\n" gives method "GET", target "/x" and headers
  // {"host": "a"}.
  auto lines = Split(std::string_view(buf).substr(0, end), "\r\n");
  auto first = Split(lines[0], " ");
  if (first.size() < 2) return std::nullopt;
  req.method = first[0];
  req.target = first[1];
  for (size_t i = 1; i < lines.size(); i++) {
    auto colon = lines[i].find(':');
    // Header lines without a colon are skipped; a repeated header keeps its last value.
    if (colon == std::string::npos) continue;
    req.headers[ToLower(lines[i].substr(0, colon))] = TrimSpace(lines[i].substr(colon + 1));
  }
  // Bytes read past the header block already belong to the body; end + 4 skips the CRLF pair pair.
  req.body = buf.substr(end + 4);
  size_t want = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
  // Without Content-Length want stays 0, so the body is only what arrived with the headers.
  while (req.body.size() < want) {
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  return req;
}

std::string HTTPResponse(int status, std::string_view reason, std::string_view body, std::string_view contentType) {
  // Connection: close tells the client that no further request is answered on this connection.
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: " + std::string(contentType) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TLSServer::Handler HTTPHandler(std::function<std::string(const HTTPRequest&)> respond) {
  // Each call reads one request and writes respond's string as raw bytes; a request that cannot be
  // read ends the handler without an answer.
  return [respond = std::move(respond)](SSL* ssl) {
    auto req = ReadHTTPRequest(ssl);
    if (!req) return;
    WriteAll(ssl, respond(*req));
  };
}

TLSServer::TLSServer(std::vector<Cert> chain, Key key, Handler handler)
    : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), handler_(std::move(handler)) {
  // A client that refuses the server closes at once; the server's next
  // write must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  // The first certificate is the leaf; later ones are sent as extra chain certificates.
  if (!ctx_ || chain.empty()) Die("server context");
  if (SSL_CTX_use_certificate(ctx_.get(), chain[0].get()) != 1) Die("use certificate");
  for (size_t i = 1; i < chain.size(); i++) {
    // SSL_CTX_add_extra_chain_cert takes over the reference it is given, so one is added first and
    // the Cert keeps its own.
    X509_up_ref(chain[i].get());
    if (SSL_CTX_add_extra_chain_cert(ctx_.get(), chain[i].get()) != 1) Die("chain certificate");
  }
  // SSL_CTX_use_PrivateKey fails when the key does not match the leaf certificate loaded above.
  if (SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) != 1) Die("use key");

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port left at 0 lets the kernel choose a free one, which getsockname reads back into sa.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    throw std::runtime_error("testtls: listen: " + ErrnoText(errno));
  port_ = ntohs(sa.sin_port);
  // Only the destructor writes this eventfd, to wake the accept loop out of poll.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TLSServer::~TLSServer() {
  // Order matters: the flag and the eventfd stop the accept loop first, so no thread is added to
  // threads_ while they are joined; shutting down each open socket then makes blocked SSL reads
  // fail so their threads finish.
  stopping_ = true;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void TLSServer::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Any event on the wake descriptor ends the loop, even when a connection is also waiting.
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The lock guards open_ and threads_ against the destructor and serve's erase.
    std::lock_guard lock(mu_);
    open_.insert(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TLSServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_.get());
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    // Counted only after SSL_accept completes, so a client that aborts the handshake is not
    // counted.
    handshakes_++;
    if (handler_) handler_(ssl);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // Errors a failed handshake left in this thread's OpenSSL error queue are dropped.
  ERR_clear_error();
  // Closed under the lock so the destructor never shuts down a descriptor
  // number that another open has reused.
  std::lock_guard lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

}  // namespace korvel::testtls
