#include "pkg/server/grpc_server.h"

#include <arpa/inet.h>
#include <grpc/grpc_security.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "control.grpc.pb.h"
#include "pkg/base/strings.h"
#include "pkg/tlsid/tlsid.h"

namespace korvel::server {

namespace {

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

template <typename Resp>
class FinishedWriter : public grpc::ServerWriteReactor<Resp> {
 public:
  explicit FinishedWriter(grpc::Status st) { this->Finish(std::move(st)); }
  void OnDone() override { delete this; }
};

grpc::Status Unimplemented(const char* method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, fmt::format("method {} not implemented", method));
}

class ControlService final : public korvel::v1::ControlService::CallbackService {
  using Ctx = grpc::CallbackServerContext;
  template <typename Req, typename Resp>
  grpc::ServerUnaryReactor* Refuse(Ctx* ctx, const char* method) {
    auto* r = ctx->DefaultReactor();
    r->Finish(Unimplemented(method));
    return r;
  }

 public:
  grpc::ServerUnaryReactor* RegisterNode(Ctx* c, const v1::RegisterNodeRequest*, v1::RegisterNodeResponse*) override {
    return Refuse<v1::RegisterNodeRequest, v1::RegisterNodeResponse>(c, "RegisterNode");
  }
  grpc::ServerUnaryReactor* GetNetmap(Ctx* c, const v1::GetNetmapRequest*, v1::NetmapResponse*) override {
    return Refuse<v1::GetNetmapRequest, v1::NetmapResponse>(c, "GetNetmap");
  }
  grpc::ServerWriteReactor<v1::NetmapResponse>* StreamNetmap(Ctx*, const v1::StreamNetmapRequest*) override {
    return new FinishedWriter<v1::NetmapResponse>(Unimplemented("StreamNetmap"));
  }
  grpc::ServerUnaryReactor* UpdateEndpoints(Ctx* c, const v1::UpdateEndpointsRequest*,
                                            v1::UpdateEndpointsResponse*) override {
    return Refuse<v1::UpdateEndpointsRequest, v1::UpdateEndpointsResponse>(c, "UpdateEndpoints");
  }
  grpc::ServerUnaryReactor* Heartbeat(Ctx* c, const v1::HeartbeatRequest*, v1::HeartbeatResponse*) override {
    return Refuse<v1::HeartbeatRequest, v1::HeartbeatResponse>(c, "Heartbeat");
  }
  grpc::ServerUnaryReactor* CreatePreAuthKey(Ctx* c, const v1::CreatePreAuthKeyRequest*,
                                             v1::CreatePreAuthKeyResponse*) override {
    return Refuse<v1::CreatePreAuthKeyRequest, v1::CreatePreAuthKeyResponse>(c, "CreatePreAuthKey");
  }
  grpc::ServerUnaryReactor* ListNodes(Ctx* c, const v1::ListNodesRequest*, v1::ListNodesResponse*) override {
    return Refuse<v1::ListNodesRequest, v1::ListNodesResponse>(c, "ListNodes");
  }
  grpc::ServerUnaryReactor* ApproveNode(Ctx* c, const v1::ApproveNodeRequest*, v1::ApproveNodeResponse*) override {
    return Refuse<v1::ApproveNodeRequest, v1::ApproveNodeResponse>(c, "ApproveNode");
  }
  grpc::ServerUnaryReactor* SetACLPolicy(Ctx* c, const v1::SetACLPolicyRequest*, v1::SetACLPolicyResponse*) override {
    return Refuse<v1::SetACLPolicyRequest, v1::SetACLPolicyResponse>(c, "SetACLPolicy");
  }
};

class Impl final : public GrpcServer {
 public:
  explicit Impl(Options o) : opts_(std::move(o)) {}

  Result<int> Start(const std::string& addr) override {
    if (auto st = ProbeListen(addr); !st) return Fail(st.error());
    grpc::ServerBuilder b;
    int port = 0;
    // Two servers must never share a port silently.
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.AddListeningPort(GrpcListenAddress(addr), std::make_shared<IdentityCredentials>(opts_.identity), &port);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
    if (!server_ || port == 0) return Fail(fmt::format("listen tcp {}: the gRPC server could not bind", addr));
    return port;
  }

  bool Shutdown(std::chrono::milliseconds drain, const std::function<void()>& onTimeout) override {
    if (!server_) return true;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, timedOut = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, drain, [&] { return done; })) {
        timedOut = true;
        if (onTimeout) onTimeout();
      }
    });
    // After the deadline gRPC cancels whatever is still running and closes
    // the connections.
    server_->Shutdown(std::chrono::system_clock::now() + drain + std::chrono::milliseconds(50));
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    return !timedOut;
  }

  void Wait() override {
    if (server_) server_->Wait();
  }

 private:
  Options opts_;
  ControlService service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace

std::unique_ptr<GrpcServer> GrpcServer::Build(Options opts) { return std::make_unique<Impl>(std::move(opts)); }

std::string GrpcListenAddress(const std::string& addr) {
  if (!addr.empty() && addr[0] == ':') return "[::]" + addr;
  return addr;
}

Status ProbeListen(const std::string& addr) {
  std::string host, port;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("listen tcp {}: address {}: missing port in address", addr, addr));
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host.empty() ? port : host, gai_strerror(rc)));
  int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(res);
    return Fail(fmt::format("listen tcp {}: socket: {}", addr, ErrnoText(errno)));
  }
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  int b = bind(fd, res->ai_addr, res->ai_addrlen);
  int err = errno;
  close(fd);
  freeaddrinfo(res);
  if (b != 0) return Fail(fmt::format("listen tcp {}: bind: {}", addr, ErrnoText(err)));
  return {};
}

}  // namespace korvel::server
