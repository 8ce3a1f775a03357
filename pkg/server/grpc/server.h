// The gRPC listener of the control service. Generated protocol headers stay
// inside this folder (pkg/server/grpc); nothing else compiles against them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/error.h"

namespace korvel {
class RateLimiter;
}
namespace korvel::tlsid {
class Identity;
}
namespace korvel::exec {
class BlockingPool;
}

namespace korvel::server {

class ControlServer;

class GrpcServer {
 public:
  struct Options {
    std::shared_ptr<tlsid::Identity> identity;
    std::shared_ptr<korvel::RateLimiter> limiter;
    std::shared_ptr<ControlServer> control;
    bool reflection = false;
    // Unary handlers (authorization included: it reads the database) run
    // here, never on gRPC's callback threads; a full pool answers
    // UNAVAILABLE at once. Null runs them on the callback thread (tests).
    // Not owned; it must outlive the server.
    exec::BlockingPool* blocking = nullptr;
  };
  // Checks the options in the order identity, control server, limiter.
  static Result<std::unique_ptr<GrpcServer>> Build(Options opts);
  virtual ~GrpcServer() = default;

  // Binds the TCP address (":50051", "127.0.0.1:0", "[::1]:9000") and starts
  // serving. Returns the bound port.
  virtual Result<int> Start(const std::string& addr) = 0;
  // Refuses new calls, lets running ones finish for at most `drain`, then
  // closes every connection. Returns false when the drain timed out.
  virtual bool Shutdown(std::chrono::milliseconds drain, const std::function<void()>& onTimeout) = 0;
  virtual void Wait() = 0;
};

// "ipv4:1.2.3.4:5" -> "1.2.3.4:5", "ipv6:%5B::1%5D:5" -> "[::1]:5" (the URI
// form gRPC writes, decoded).
std::string PeerAddress(const std::string& grpcPeer);

// ":50051" -> "[::]:50051"; other forms unchanged.
std::string GrpcListenAddress(const std::string& addr);
// Binds and releases a TCP socket on `addr` to report why listening fails
// ("listen tcp :50051: bind: address already in use").
Status ProbeListen(const std::string& addr);

}  // namespace korvel::server
