#include "pkg/server/grpc/server.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/strings.h"
#include "pkg/netaddr/netaddr.h"
#include "pkg/server/grpc/credentials.h"
#include "pkg/server/grpc/services.h"

namespace korvel::server {

namespace {

class Impl final : public GrpcServer {
 public:
  explicit Impl(Options o)
      : opts_(std::move(o)), frame_(opts_.control, opts_.limiter), services_(MakeServices(frame_, opts_.blocking)) {}

  Result<int> Start(const std::string& addr) override {
    if (auto st = ProbeListen(addr); !st) return Fail(st.error());
    grpc::ServerBuilder b;
    int port = 0;
    // Two servers must never share a port silently.
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // A client that connects and never finishes its TLS handshake holds
    // buffers for gRPC's default of 120 s, so a flood of them grows memory
    // without bound; the HTTP listeners give a request header 10 s.
    b.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, 10000);
    // The TLS layer calls back into the credentials at every handshake
    // through a raw pointer, so they live as long as the server, not just
    // as long as the builder.
    creds_ = std::make_shared<IdentityCredentials>(opts_.identity);
    b.AddListeningPort(GrpcListenAddress(addr), creds_, &port);
    b.RegisterService(services_.control.get());
    b.RegisterCallbackGenericService(services_.unknown.get());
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
  Frame frame_;  // outlives the services, which refer to it
  Services services_;
  std::shared_ptr<IdentityCredentials> creds_;  // outlives server_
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
      // gRPC writes the peer as a URI: an IPv6 address comes as
      // "%5B::1%5D:port" and a zone's '%' as "%25". Left encoded, the host
      // would not split from the port, and every new connection of one
      // client would be a limiter key of its own.
      std::string_view rest = std::string_view(p).substr(5);
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      std::string out;
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
          out += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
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
  auto hp = netaddr::SplitListenAddress(addr);
  if (!hp) return Fail(Error::Wrap("listen tcp " + addr, hp.error()));
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0)
    return Fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host.empty() ? port : host, gai_strerror(rc)));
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
