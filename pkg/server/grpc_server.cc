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
#include "pkg/server/control.h"
#include "pkg/server/ratelimit.h"
#include "pkg/server/status.h"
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

grpc::Status ToGrpc(const Error& e) {
  if (e.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(rpc::CodeOf(e)), e.message());
}

// Every call, known or not, passes through here before any handler: metrics
// around everything, the registration rate limit, then authorization.
class Frame {
 public:
  Frame(std::shared_ptr<ControlServer> cs, std::shared_ptr<RateLimiter> limiter)
      : cs_(std::move(cs)), limiter_(std::move(limiter)) {}

  template <typename Ctx>
  Error Admit(Ctx* c, const std::string& method, CallContext& cc) const {
    cc.peer = PeerAddress(c->peer());
    const auto& md = c->client_metadata();
    auto auth = md.equal_range("authorization");
    for (auto it = auth.first; it != auth.second; ++it) cc.authorization.emplace_back(it->second.data(), it->second.size());
    auto mesh = md.equal_range("mesh_id");
    for (auto it = mesh.first; it != mesh.second; ++it) cc.meshIDMetadata.emplace_back(it->second.data(), it->second.size());
    static const std::string reg = std::string(kServicePrefix) + "RegisterNode";
    if (method == reg && !limiter_->Allow(ClientAddr(cc)))
      return rpc::Status(rpc::Code::kResourceExhausted, "too many registration attempts; slow down");
    auto st = cs_->authorize(cc, method);
    return st ? Error() : st.error();
  }

  void Record(const std::string& method, const Error& e) const {
    cs_->metrics()->RecordRPC(method, e.ok() ? "" : rpc::CodeName(rpc::CodeOf(e)));
  }

  ControlServer& control() const { return *cs_; }

 private:
  std::shared_ptr<ControlServer> cs_;
  std::shared_ptr<RateLimiter> limiter_;
};

template <typename Resp>
class FinishedWriter : public grpc::ServerWriteReactor<Resp> {
 public:
  explicit FinishedWriter(grpc::Status st) { this->Finish(std::move(st)); }
  void OnDone() override { delete this; }
};

Error Unimplemented(const char* method) {
  return rpc::Status(rpc::Code::kUnimplemented, fmt::format("method {} not implemented", method));
}

class ControlService final : public korvel::v1::ControlService::CallbackService {
  using Ctx = grpc::CallbackServerContext;

  // Runs a unary call: frame, then the handler, then the metrics record.
  template <typename Req, typename Resp, typename Fn>
  grpc::ServerUnaryReactor* Unary(Ctx* c, const char* name, const Req* req, Resp* resp, Fn&& handler) {
    std::string method = std::string(kServicePrefix) + name;
    CallContext cc;
    Error err = frame_.Admit(c, method, cc);
    if (err.ok()) err = handler(cc, *req, resp);
    frame_.Record(method, err);
    auto* r = c->DefaultReactor();
    r->Finish(ToGrpc(err));
    return r;
  }

 public:
  explicit ControlService(Frame frame) : frame_(std::move(frame)) {}

  grpc::ServerUnaryReactor* RegisterNode(Ctx* c, const v1::RegisterNodeRequest* q, v1::RegisterNodeResponse* r) override {
    return Unary(c, "RegisterNode", q, r, [](CallContext&, auto&, auto*) { return Unimplemented("RegisterNode"); });
  }
  grpc::ServerUnaryReactor* GetNetmap(Ctx* c, const v1::GetNetmapRequest* q, v1::NetmapResponse* r) override {
    return Unary(c, "GetNetmap", q, r, [](CallContext&, auto&, auto*) { return Unimplemented("GetNetmap"); });
  }
  grpc::ServerWriteReactor<v1::NetmapResponse>* StreamNetmap(Ctx* c, const v1::StreamNetmapRequest*) override {
    std::string method = std::string(kServicePrefix) + "StreamNetmap";
    CallContext cc;
    Error err = frame_.Admit(c, method, cc);
    if (err.ok()) err = Unimplemented("StreamNetmap");
    frame_.Record(method, err);
    return new FinishedWriter<v1::NetmapResponse>(ToGrpc(err));
  }
  grpc::ServerUnaryReactor* UpdateEndpoints(Ctx* c, const v1::UpdateEndpointsRequest* q,
                                            v1::UpdateEndpointsResponse* r) override {
    return Unary(c, "UpdateEndpoints", q, r, [](CallContext&, auto&, auto*) { return Unimplemented("UpdateEndpoints"); });
  }
  grpc::ServerUnaryReactor* Heartbeat(Ctx* c, const v1::HeartbeatRequest* q, v1::HeartbeatResponse* r) override {
    return Unary(c, "Heartbeat", q, r, [](CallContext&, auto&, auto*) { return Unimplemented("Heartbeat"); });
  }
  grpc::ServerUnaryReactor* CreatePreAuthKey(Ctx* c, const v1::CreatePreAuthKeyRequest* q,
                                             v1::CreatePreAuthKeyResponse* r) override {
    return Unary(c, "CreatePreAuthKey", q, r,
                 [](CallContext&, auto&, auto*) { return Unimplemented("CreatePreAuthKey"); });
  }
  grpc::ServerUnaryReactor* ListNodes(Ctx* c, const v1::ListNodesRequest* q, v1::ListNodesResponse* r) override {
    return Unary(c, "ListNodes", q, r, [](CallContext&, auto&, auto*) { return Unimplemented("ListNodes"); });
  }
  grpc::ServerUnaryReactor* ApproveNode(Ctx* c, const v1::ApproveNodeRequest* q, v1::ApproveNodeResponse* r) override {
    return Unary(c, "ApproveNode", q, r, [](CallContext&, auto&, auto*) { return Unimplemented("ApproveNode"); });
  }
  grpc::ServerUnaryReactor* SetACLPolicy(Ctx* c, const v1::SetACLPolicyRequest* q, v1::SetACLPolicyResponse* r) override {
    return Unary(c, "SetACLPolicy", q, r, [](CallContext&, auto&, auto*) { return Unimplemented("SetACLPolicy"); });
  }

 private:
  Frame frame_;
};

// Any path that no registered service owns (the reflection service's among
// them) still passes the frame, whose authorization refuses it.
class UnknownMethods final : public grpc::CallbackGenericService {
 public:
  explicit UnknownMethods(Frame frame) : frame_(std::move(frame)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* c) override {
    CallContext cc;
    Error err = frame_.Admit(c, c->method(), cc);
    if (err.ok()) err = rpc::Status(rpc::Code::kUnimplemented, "unknown method " + c->method());
    frame_.Record(c->method(), err);
    class Refuse : public grpc::ServerGenericBidiReactor {
     public:
      explicit Refuse(grpc::Status st) { Finish(std::move(st)); }
      void OnDone() override { delete this; }
    };
    return new Refuse(ToGrpc(err));
  }

 private:
  Frame frame_;
};

class Impl final : public GrpcServer {
 public:
  explicit Impl(Options o)
      : opts_(std::move(o)), service_(Frame(opts_.control, opts_.limiter)), unknown_(Frame(opts_.control, opts_.limiter)) {}

  Result<int> Start(const std::string& addr) override {
    if (auto st = ProbeListen(addr); !st) return Fail(st.error());
    grpc::ServerBuilder b;
    int port = 0;
    // Two servers must never share a port silently.
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.AddListeningPort(GrpcListenAddress(addr), std::make_shared<IdentityCredentials>(opts_.identity), &port);
    b.RegisterService(&service_);
    b.RegisterCallbackGenericService(&unknown_);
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
  UnknownMethods unknown_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace

Result<std::unique_ptr<GrpcServer>> GrpcServer::Build(Options opts) {
  if (!opts.identity) return Fail("server: a TLS identity is required to serve gRPC");
  if (!opts.control) return Fail("server: a control service is required");
  if (!opts.limiter) return Fail("server: a rate limiter is required");
  return std::unique_ptr<GrpcServer>(std::make_unique<Impl>(std::move(opts)));
}

std::string PeerAddress(const std::string& p) {
  for (const char* prefix : {"ipv4:", "ipv6:"}) {
    if (p.rfind(prefix, 0) == 0) {
      std::string rest = p.substr(5);
      // Percent-encoded zone separators come back as they were sent.
      std::string out;
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && rest[i + 1] == '2' && rest[i + 2] == '5') {
          out += '%';
          i += 2;
        } else {
          out += rest[i];
        }
      }
      return out;
    }
  }
  return p;
}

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
