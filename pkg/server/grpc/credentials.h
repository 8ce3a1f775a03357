// The TLS side of the gRPC listener.
#pragma once

#include <grpc/grpc_security.h>
#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <mutex>

#include "pkg/tlsid/tlsid.h"

namespace korvel::server {

// TLS credentials whose certificate is fetched from the identity at every
// handshake, so a renewed certificate is served without a restart.
class IdentityCredentials : public grpc::ServerCredentials {
 public:
  explicit IdentityCredentials(std::shared_ptr<tlsid::Identity> id) : id_(std::move(id)) {}
  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    grpc_ssl_server_credentials_options* opts = grpc_ssl_server_credentials_create_options_using_config_fetcher(
        GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE, &IdentityCredentials::Fetch, this);
    grpc_server_credentials* creds = grpc_ssl_server_credentials_create_with_options(opts);
    int port = grpc_server_add_http2_port(server, addr.c_str(), creds);
    grpc_server_credentials_release(creds);
    return port;
  }

  static grpc_ssl_certificate_config_reload_status Fetch(void* self, grpc_ssl_server_certificate_config** config) {
    auto* me = static_cast<IdentityCredentials*>(self);
    auto served = me->id_->certificate();
    if (!served) return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_FAIL;
    std::lock_guard<std::mutex> lock(me->mu_);
    if (*served == me->last_) return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED;
    me->last_ = *served;
    grpc_ssl_pem_key_cert_pair pair{(*served)->keyPEM.c_str(), (*served)->chainPEM.c_str()};
    // No client certificate is asked for; the served chain stands in for the
    // root list that the TLS layer insists on.
    *config = grpc_ssl_server_certificate_config_create((*served)->chainPEM.c_str(), &pair, 1);
    return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_NEW;
  }

  std::shared_ptr<tlsid::Identity> id_;
  std::mutex mu_;
  std::shared_ptr<const tlsid::Served> last_;
};

}  // namespace korvel::server
