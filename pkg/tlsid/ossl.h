// Owning handles for the OpenSSL objects the identity makes and keeps. Each
// frees its object with the call that object needs, so an early return can
// neither leak one nor free it twice.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

namespace korvel::tlsid::ossl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

// OPENSSL_free is a macro (it passes the caller's file and line), so it cannot
// be a template argument like the functions above.
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
// A buffer OpenSSL allocated for us: i2d_* output, PEM_read_bio's fields.
template <class T>
using Buffer = std::unique_ptr<T, OpenSSLFree>;

// A second owner of a key that already has one: both free it, and OpenSSL's
// reference count decides which free is the last.
inline KeyPtr ShareKey(EVP_PKEY* k) {
  if (!k || EVP_PKEY_up_ref(k) != 1) return nullptr;
  return KeyPtr(k);
}

// An owned certificate that reads as the X509* OpenSSL calls take, so code
// written against a chain of raw pointers (chain[0] passed straight to
// X509_get_subject_name and the like) keeps compiling while the chain frees
// its certificates itself.
class Cert {
 public:
  explicit Cert(X509Ptr c) : c_(std::move(c)) {}
  X509* get() const { return c_.get(); }
  operator X509*() const { return c_.get(); }

 private:
  X509Ptr c_;
};

}  // namespace korvel::tlsid::ossl
