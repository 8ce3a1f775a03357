// Looks at the certificate a local TLS server presents (tests and load tools).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "pkg/tlsid/tlsid.h"

namespace korvel::e2e {

// A TCP connection to 127.0.0.1:port, or -1.
inline int LoopbackConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connect the socket is closed so that callers only ever hold a connected descriptor
  // or -1.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The leaf certificate a TLS server on 127.0.0.1:port presents, as PEM.
inline std::string ServedCertificate(int port, const char* alpn = nullptr) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  int fd = LoopbackConnect(port);
  std::string pem;
  if (fd >= 0) {
    SSL_set_fd(ssl, fd);
    if (alpn) {
      // ALPN's wire form is a length-prefixed list: one 2-byte entry, "h2".
      unsigned char protos[] = {2, 'h', '2'};
      SSL_set_alpn_protos(ssl, protos, sizeof protos);
    }
    if (SSL_connect(ssl) == 1) {
      X509* cert = SSL_get1_peer_certificate(ssl);
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(bio, cert);
      char* data;
      // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
      long n = BIO_get_mem_data(bio, &data);
      pem.assign(data, static_cast<size_t>(n));
      BIO_free(bio);
      X509_free(cert);
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  // An empty string means the connection or the handshake failed.
  return pem;
}

inline std::string PinOfPEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Empty or non-PEM input yields an empty pin, which never matches a real pin.
  if (!cert) return "";
  std::string pin = tlsid::PinFromCertificate(cert).String();
  X509_free(cert);
  return pin;
}

}  // namespace korvel::e2e
